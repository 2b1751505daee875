#include <gtest/gtest.h>
#include "mw_standin.h"
#include "seam/seam_recorder.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
TEST(Smoke, Build) { mwsi_reset(); mwseam::reset(); morwen::gemm_fp16_int(nullptr, nullptr, nullptr, nullptr, 16, 4096, 4096, nullptr, 0, nullptr); EXPECT_EQ(mwseam::calls().size(), 10u); }
