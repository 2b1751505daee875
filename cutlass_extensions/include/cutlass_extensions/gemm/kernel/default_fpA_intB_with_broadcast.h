#pragma once

// The residual (broadcast-epilogue) kernel type of one instance: the main
// path's main loop for the generation, tile and stage count, one for one;
// the broadcast epilogue with the instance's output operator (8 fp16 outputs
// per access, fp32 accumulation); identity swizzle; no split-k.

#include <type_traits>

#include "cutlass/gemm/threadblock/threadblock_swizzle.h"

#include "cutlass_extensions/epilogue/threadblock/default_dq_epilogue_with_broadcast.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm_with_broadcast.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <typename WeightType, typename ArchTag, typename ThreadblockShape, typename WarpShape, typename OutputOp,
          int Stages>
struct DefaultGemmFpAIntBWithBroadcast {
  static constexpr int kElementsPerAccessC = 8;

  /// The main path's main loop (its epilogue tag does not enter it).
  using Mma = typename DefaultGemmFpAIntB<ArchTag, morwen::EpilogueOpNoBias, ThreadblockShape, WarpShape, Stages>::Mma;
  static_assert(std::is_same<typename Mma::IteratorB::Element, WeightType>::value,
                "the main loop reads the instance's weight type");
  static_assert(OutputOp::kCount == kElementsPerAccessC, "one output operation per 16-byte access");

  using Epilogue = typename epilogue::threadblock::DefaultDqEpilogueWithBroadcast<
      ArchTag, ThreadblockShape, typename Mma::Operator, OutputOp, kElementsPerAccessC>::Epilogue;
  using GemmKernel = GemmFpAIntBWithBroadcast<Mma, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, ArchTag>;
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
