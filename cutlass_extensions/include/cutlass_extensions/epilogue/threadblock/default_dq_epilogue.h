#pragma once

// The threadblock epilogue of the mixed-input GEMM per GPU generation. The
// warp operator of Turing and Ampere leaves its accumulators in the layout of
// CUTLASS's fp16 tensor-op multiply, so CUTLASS's tensor-op epilogue applies
// unchanged (mixed fp32 -> fp16 shared-memory round trip, two fragments per
// iteration); Volta takes CUTLASS's Volta epilogue.

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/threadblock/default_epilogue_tensor_op.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"

namespace cutlass {
namespace epilogue {
namespace threadblock {

template <typename ArchTag, typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogue;

template <typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogue<arch::Sm70, ThreadblockShape, WarpMma, OutputOp, ElementsPerAccess> {
  using Epilogue =
      typename DefaultEpilogueVoltaTensorOp<ThreadblockShape, WarpMma, 1, OutputOp, ElementsPerAccess>::Epilogue;
};

template <typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogue<arch::Sm75, ThreadblockShape, WarpMma, OutputOp, ElementsPerAccess> {
  using Epilogue = typename DefaultEpilogueTensorOp<ThreadblockShape, WarpMma, 1, OutputOp, ElementsPerAccess>::Epilogue;
};

template <typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogue<arch::Sm80, ThreadblockShape, WarpMma, OutputOp, ElementsPerAccess> {
  using Epilogue = typename DefaultEpilogueTensorOp<ThreadblockShape, WarpMma, 1, OutputOp, ElementsPerAccess>::Epilogue;
};

}  // namespace threadblock
}  // namespace epilogue
}  // namespace cutlass
