#pragma once

// The broadcast epilogue of the mixed-input GEMM per GPU generation: the main
// path's epilogue (the same thread map, fragment, warp-tile and shared-load
// iterators, padding and fragments per iteration) plus a tensor tile iterator
// and a broadcast row vector. Turing and Ampere take CUTLASS's tensor-op
// composition, Volta its Volta one. Output, tensor and vector elements are
// the output operator's output type (fp16).

#include "cutlass/arch/arch.h"
// CUTLASS's composition header also defines its SIMT and dgrad variants but
// does not include what they name.
#include "cutlass/epilogue/threadblock/default_epilogue_simt.h"
#include "cutlass/epilogue/threadblock/predicated_tile_iterator_conv.h"
#include "cutlass/epilogue/threadblock/predicated_tile_iterator_strided_dgrad.h"
#include "cutlass/epilogue/threadblock/default_epilogue_with_broadcast.h"

namespace cutlass {
namespace epilogue {
namespace threadblock {

template <typename ArchTag, typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogueWithBroadcast;

template <typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogueWithBroadcast<arch::Sm70, ThreadblockShape, WarpMma, OutputOp, ElementsPerAccess> {
  using Element = typename OutputOp::ElementOutput;
  using Epilogue = typename DefaultEpilogueWithBroadcastVoltaTensorOp<ThreadblockShape, WarpMma, 1, Element, Element,
                                                                      Element, OutputOp, ElementsPerAccess>::Epilogue;
};

template <typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogueWithBroadcast<arch::Sm75, ThreadblockShape, WarpMma, OutputOp, ElementsPerAccess> {
  using Element = typename OutputOp::ElementOutput;
  using Epilogue = typename DefaultEpilogueWithBroadcastTensorOp<ThreadblockShape, WarpMma, 1, Element, Element,
                                                                 Element, OutputOp, ElementsPerAccess>::Epilogue;
};

template <typename ThreadblockShape, typename WarpMma, typename OutputOp, int ElementsPerAccess>
struct DefaultDqEpilogueWithBroadcast<arch::Sm80, ThreadblockShape, WarpMma, OutputOp, ElementsPerAccess> {
  using Element = typename OutputOp::ElementOutput;
  using Epilogue = typename DefaultEpilogueWithBroadcastTensorOp<ThreadblockShape, WarpMma, 1, Element, Element,
                                                                 Element, OutputOp, ElementsPerAccess>::Epilogue;
};

}  // namespace threadblock
}  // namespace epilogue
}  // namespace cutlass
