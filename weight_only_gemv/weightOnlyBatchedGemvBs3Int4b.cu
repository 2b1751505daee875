// GEMV kernels for three input rows and packed int4 weights, with the nine launchers that start them.
#include "weight_only_gemv/kernelLauncherImpl.h"

VARNEL_GEMV_UNIT(Int4b, 3)
