// Lets the host GEMM benchmark clear the seam's records between batches.
#include "seam/seam_recorder.h"

extern "C" void mwbench_seam_reset()
{
    mwseam::reset();
}
