#pragma once

// Per-column scaling of a warp's converted B fragment, in fp16, before the
// tensor-core instruction: w = fp16(q * s). Which columns a lane's B values
// belong to is fixed by the warp operator's fragment layout, so each warp
// operator has its own specialisation. The scales are read from the CTA's
// shared scale row once per main-loop call and stay in registers.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/warp/mma_tensor_op_sm70.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/warp/mma_tensorop_compute_B_with_f16.h"

namespace cutlass {
namespace gemm {
namespace warp {

template <typename WarpMma>
struct DequantizeScaleB;

/// Turing and Ampere: lane L holds, in every column block j of 8 columns,
/// column 8j + L / 4 (the instruction's B fragment layout); all converted
/// values of a block share that column's scale.
template <typename Shape, typename ElementA, typename LayoutA, typename ElementB, typename LayoutB,
          typename ElementC, typename LayoutC, typename Policy, typename SharedMemoryInstructionShape,
          int PartitionsK, bool AccumulatorsInRowMajor>
struct DequantizeScaleB<MmaTensorOpComputeBWithF16<Shape, ElementA, LayoutA, ElementB, LayoutB, ElementC, LayoutC,
                                                   Policy, SharedMemoryInstructionShape, PartitionsK,
                                                   AccumulatorsInRowMajor, bool>> {
  using WarpMma = MmaTensorOpComputeBWithF16<Shape, ElementA, LayoutA, ElementB, LayoutB, ElementC, LayoutC, Policy,
                                             SharedMemoryInstructionShape, PartitionsK, AccumulatorsInRowMajor, bool>;
  using ElementScale = half_t;

  /// Instruction steps per B load: the converted fragment serves them all.
  static int const kKStepsPerBLoad = WarpMma::kExpansionFactor;

  static int const kBlocks = WarpMma::MmaIterations::kColumn;
  static int const kBlockColumns = WarpMma::InstructionShape::kN;
  static int const kBlockElements = WarpMma::kBlockElements;

  using ScaleFragment = Array<ElementScale, kBlocks>;
  using TransformedFragmentB = typename WarpMma::TransformedFragmentB;

  /// `warp_scales` points at the scale of the warp's first column.
  CUTLASS_DEVICE
  static void load(ScaleFragment& scales, ElementScale const* warp_scales, int lane_idx) {
    int const column_in_block = lane_idx / 4;
    CUTLASS_PRAGMA_UNROLL
    for (int j = 0; j < kBlocks; ++j) {
      scales[j] = warp_scales[j * kBlockColumns + column_in_block];
    }
  }

  CUTLASS_DEVICE
  static void apply(TransformedFragmentB& frag, ScaleFragment const& scales) {
    using Block = Array<half_t, kBlockElements>;
    Block* blocks = reinterpret_cast<Block*>(&frag);
    multiplies<Block> mul;
    CUTLASS_PRAGMA_UNROLL
    for (int j = 0; j < kBlocks; ++j) {
      blocks[j] = mul(scales[j], blocks[j]);  // mul.f16x2 with (s, s)
    }
  }

  CUTLASS_DEVICE
  static void mma(WarpMma const& op, typename WarpMma::FragmentC& accum,
                  typename WarpMma::TransformedFragmentA const& a, TransformedFragmentB const& b,
                  int k_step_in_load) {
    op(accum, a, b, accum, k_step_in_load);
  }
};

/// Volta: B reaches the warp in fp16. For a 32-column warp tile the lane's
/// 8 values of a 4-deep k-step are one 16-byte vector of the congruous
/// layout: columns 8 * ((L / 8) % 4) + i, i = 0..7, of the warp's 32.
template <typename Shape, typename LayoutA, typename LayoutB, typename LayoutC, typename Policy>
struct DequantizeScaleB<MmaVoltaTensorOp<Shape, half_t, LayoutA, half_t, LayoutB, float, LayoutC, Policy, bool>> {
  using WarpMma = MmaVoltaTensorOp<Shape, half_t, LayoutA, half_t, LayoutB, float, LayoutC, Policy, bool>;
  using ElementScale = half_t;

  static int const kKStepsPerBLoad = 1;

  using TransformedFragmentB = typename WarpMma::FragmentB;
  static int const kVectorElements = 8;

  static_assert(Shape::kN == 32, "The lane-to-column map below holds for 32-column warp tiles");
  static_assert(TransformedFragmentB::kElements == kVectorElements, "One 16-byte vector per lane and k-step");

  using ScaleFragment = Array<ElementScale, kVectorElements>;

  CUTLASS_DEVICE
  static void load(ScaleFragment& scales, ElementScale const* warp_scales, int lane_idx) {
    int const vector_idx = (lane_idx >> 3) & 3;
    scales = *reinterpret_cast<ScaleFragment const*>(warp_scales + vector_idx * kVectorElements);
  }

  CUTLASS_DEVICE
  static void apply(TransformedFragmentB& frag, ScaleFragment const& scales) {
    multiplies<TransformedFragmentB> mul;
    frag = mul(frag, scales);
  }

  CUTLASS_DEVICE
  static void mma(WarpMma& op, typename WarpMma::FragmentC& accum, typename WarpMma::FragmentA const& a,
                  TransformedFragmentB const& b, int) {
    op(accum, a, b, accum);
  }
};

}  // namespace warp
}  // namespace gemm
}  // namespace cutlass
