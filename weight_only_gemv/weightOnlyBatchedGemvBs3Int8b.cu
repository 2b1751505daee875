// GEMV kernels for three input rows and int8 weights, with the nine launchers that start them.
#include "weight_only_gemv/kernelLauncherImpl.h"

VARNEL_GEMV_UNIT(Int8b, 3)
