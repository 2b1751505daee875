#pragma once

// The mixed-input GEMM kernel type of one instance: main loop of the
// generation and weight type (int8 unless named), its threadblock epilogue
// with the tag's output operator (8 fp16 outputs per access, fp32
// accumulation), identity swizzle, serial split-k. Every per-instance number
// (shared memory, alignments) follows from the types assembled here.

#include <cstdint>

#include "cutlass/gemm/threadblock/threadblock_swizzle.h"
#include "cutlass/half.h"

#include "cutlass_extensions/epilogue/thread/output_op_for_tag.h"
#include "cutlass_extensions/epilogue/threadblock/default_dq_epilogue.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"
#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <typename ArchTag, typename EpilogueTag, typename ThreadblockShape, typename WarpShape, int Stages,
          typename WeightType = uint8_t>
struct DefaultGemmFpAIntB {
  static constexpr int kElementsPerAccessC = 8;
  using Mma =
      typename threadblock::DefaultDqMma<ArchTag, ThreadblockShape, WarpShape, Stages, WeightType>::ThreadblockMma;
  using OutputOp =
      typename epilogue::thread::OutputOpForTag<half_t, kElementsPerAccessC, float, EpilogueTag>::Op;
  using Epilogue = typename epilogue::threadblock::DefaultDqEpilogue<ArchTag, ThreadblockShape, typename Mma::Operator,
                                                                     OutputOp, kElementsPerAccessC>::Epilogue;
  using GemmKernel =
      GemmFpAIntB<Mma, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, ArchTag, true>;
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
