#pragma once

// Common part of the dequantizing main loops: the shared storage (A and B
// stages plus one row of per-column scales) and the warp-level shared-memory
// iterators.

#include "cutlass/aligned_buffer.h"
#include "cutlass/arch/memory.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/warp/dequantize_scale_b.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Threadblock tile (concept: GemmShape)
    typename Shape_,
    /// MmaPolicy: warp operator, shared-memory padding, k partitions
    typename Policy_,
    /// Element of the per-column scales
    typename ElementScale_,
    /// Shared-memory stages of A and B
    int Stages,
    /// Enabling parameter for specialisations
    typename Enable = bool>
class DqMmaBase {
 public:
  using Shape = Shape_;
  using Policy = Policy_;
  using ElementScale = ElementScale_;

  using Operator = typename Policy::Operator;
  using WarpGemm = typename Policy::Operator::Shape;
  using WarpCount = GemmShape<Shape::kM / WarpGemm::kM, Shape::kN / WarpGemm::kN, Shape::kK / WarpGemm::kK>;

  /// How the warps scale their B fragment and call the warp operator.
  using WarpDequantizer = warp::DequantizeScaleB<Operator>;

  /// Instruction k-steps per warp tile.
  static int const kWarpGemmIterations = (WarpGemm::kK / Operator::Policy::MmaShape::kK);
  /// Instruction k-steps served by one B fragment load.
  static int const kNumKIterationsPerWarpBLoad = WarpDequantizer::kKStepsPerBLoad;
  /// B fragment loads per warp tile.
  static int const kWarpGemmIterationsForB = kWarpGemmIterations / kNumKIterationsPerWarpBLoad;

  static int const kStages = Stages;

  using TensorRefA = TensorRef<typename Operator::ElementA, typename Operator::LayoutA>;
  using TensorRefB = TensorRef<typename Operator::ElementB, typename Operator::LayoutB>;

  static_assert(kWarpGemmIterations > 1, "The pipelined structure requires at least two warp-level k-steps");
  static_assert((kWarpGemmIterations % 2) == 0, "The warp k-steps alternate two fragment buffers");
  static_assert(kWarpGemmIterations % kNumKIterationsPerWarpBLoad == 0, "Whole B loads per warp tile");
  static_assert((kWarpGemmIterationsForB % 2) == 0 || kWarpGemmIterationsForB == 1,
                "B fragment buffers alternate in step across k tiles");

  class SharedStorage {
   public:
    using ShapeA = MatrixShape<Shape::kM + Policy::SmemPaddingA::kRow, Shape::kK * kStages + Policy::SmemPaddingA::kColumn>;
    using ShapeB = MatrixShape<Shape::kK * kStages + Policy::SmemPaddingB::kRow, Shape::kN + Policy::SmemPaddingB::kColumn>;

   public:
    /// kStages tiles of A
    AlignedBuffer<typename Operator::ElementA, ShapeA::kCount> operand_A;
    /// kStages tiles of B, in the element type the warps load
    AlignedBuffer<typename Operator::ElementB, ShapeB::kCount> operand_B;
    /// The CTA's row of scales; constant along k, so not staged
    AlignedBuffer<ElementScale, Shape::kN> operand_scale;

   public:
    CUTLASS_DEVICE
    static typename Operator::LayoutA LayoutA() { return Operator::LayoutA::packed({ShapeA::kRow, ShapeA::kColumn}); }

    CUTLASS_HOST_DEVICE
    static typename Operator::LayoutB LayoutB() { return Operator::LayoutB::packed({ShapeB::kRow, ShapeB::kColumn}); }

    CUTLASS_HOST_DEVICE
    TensorRefA operand_A_ref() { return TensorRefA{operand_A.data(), LayoutA()}; }

    CUTLASS_HOST_DEVICE
    TensorRefB operand_B_ref() { return TensorRefB{operand_B.data(), LayoutB()}; }
  };

 protected:
  typename Operator::IteratorA warp_tile_iterator_A_;
  typename Operator::IteratorB warp_tile_iterator_B_;

 public:
  CUTLASS_DEVICE
  DqMmaBase(SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : warp_tile_iterator_A_(shared_storage.operand_A_ref(), lane_idx),
        warp_tile_iterator_B_(shared_storage.operand_B_ref(), lane_idx) {}
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
