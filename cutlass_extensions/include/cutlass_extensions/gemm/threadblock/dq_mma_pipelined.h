#pragma once

// Two-stage dequantizing main loop (Volta and Turing). Tiles of A and of the
// quantized weights B travel global -> registers -> shared memory; the next
// tile's global loads are in flight while the warps compute the current one.
//
// Where B becomes fp16 is a type choice: TransformBAfterLDG converts right
// after the global load (Volta: shared memory then holds fp16 B and the warps
// run the plain fp16 Volta MMA), TransformBAfterLDS after each warp's
// shared-memory load (Turing: B stays one byte per weight in shared memory).
// Either way the warp multiplies every converted weight by its column's
// scale in fp16 before the instruction, so the tensor cores see
// w = fp16(q * s) and the accumulators are never rescaled.

#include "cutlass/aligned_buffer.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_conversion.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Threadblock tile (concept: GemmShape)
    typename Shape_,
    /// Global iterator over A
    typename IteratorA_,
    /// Shared-memory store iterator of A
    typename SmemIteratorA_,
    /// Global iterator over the quantized B
    typename IteratorB_,
    /// Shared-memory store iterator of B
    typename SmemIteratorB_,
    /// Global iterator over the CTA's row of scales
    typename IteratorScale_,
    /// Shared-memory store iterator of the scales
    typename SmemIteratorScale_,
    /// Accumulator element
    typename ElementC_,
    /// Accumulator layout
    typename LayoutC_,
    /// MmaPolicy
    typename Policy_,
    /// Applied to the thread's B fragment between global load and shared store
    typename TransformBAfterLDG_,
    /// Applied to the warp's B fragment between shared load and the multiply
    typename TransformBAfterLDS_,
    /// Enabling parameter for specialisations
    typename Enable = bool>
class DqMmaPipelined : public DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2> {
 public:
  using Base = DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2>;

  using Shape = Shape_;
  using IteratorA = IteratorA_;
  using IteratorB = IteratorB_;
  using ElementC = ElementC_;
  using LayoutC = LayoutC_;
  using Policy = Policy_;

  using IteratorScale = IteratorScale_;
  using ElementScale = typename IteratorScale::Element;
  using LayoutScale = typename IteratorScale::Layout;

  using SmemIteratorA = SmemIteratorA_;
  using SmemIteratorB = SmemIteratorB_;
  using SmemIteratorScale = SmemIteratorScale_;

  using TransformBAfterLDG = TransformBAfterLDG_;
  using TransformBAfterLDS = TransformBAfterLDS_;

  /// A needs no conversion: fp16 in global and in shared memory.
  using TransformA =
      NumericArrayConverter<typename SmemIteratorA::Element, typename IteratorA::Element, IteratorA::Fragment::kElements>;

  using FragmentA = typename IteratorA::Fragment;
  using FragmentB = typename IteratorB::Fragment;
  using FragmentScale = typename IteratorScale::Fragment;
  using FragmentC = typename Policy::Operator::FragmentC;

  using Operator = typename Policy::Operator;
  using ArchTag = typename Policy::Operator::ArchTag;
  using WarpDequantizer = typename Base::WarpDequantizer;

  static ComplexTransform const kTransformA = Operator::kTransformA;
  static ComplexTransform const kTransformB = Operator::kTransformB;

  static_assert((Base::kStages == 2), "DqMmaPipelined requires kStages set to value 2");

  static_assert(platform::is_same<typename TransformBAfterLDG::source_type, FragmentB>::value,
                "TransformBAfterLDG acts on the thread's whole global B fragment");
  static_assert(platform::is_same<typename TransformBAfterLDG::result_type, typename SmemIteratorB::Fragment>::value,
                "TransformBAfterLDG yields what the shared-memory store takes");
  static_assert(platform::is_same<typename TransformBAfterLDS::source_type, typename Operator::FragmentB>::value,
                "TransformBAfterLDS acts on the warp's loaded B fragment");
  static_assert(platform::is_same<typename TransformBAfterLDS::result_type,
                                  typename WarpDequantizer::TransformedFragmentB>::value,
                "TransformBAfterLDS yields the warp operator's fp16 B operand");

 private:
  using WarpFragmentA = typename Operator::FragmentA;
  using WarpFragmentB = typename Operator::FragmentB;
  using WarpTransformedFragmentB = typename WarpDequantizer::TransformedFragmentB;
  using WarpScales = typename WarpDequantizer::ScaleFragment;

 protected:
  SmemIteratorA smem_iterator_A_;
  SmemIteratorB smem_iterator_B_;
  SmemIteratorScale smem_iterator_scale_;
  /// The scales of the warp's first column in shared memory.
  ElementScale const* warp_scales_;
  int lane_idx_;

 public:
  /// The CTA's shared storage and the thread's indices within the CTA, warp
  /// and lane.
  CUTLASS_DEVICE
  DqMmaPipelined(typename Base::SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : Base(shared_storage, thread_idx, warp_idx, lane_idx),
        smem_iterator_A_(shared_storage.operand_A_ref(), thread_idx),
        smem_iterator_B_(shared_storage.operand_B_ref(), thread_idx),
        smem_iterator_scale_(typename SmemIteratorScale::Params(LayoutScale(Shape::kN)),
                             shared_storage.operand_scale.data(), {1, Shape::kN}, thread_idx),
        lane_idx_(lane_idx) {
    int const warp_idx_mn = warp_idx % (Base::WarpCount::kM * Base::WarpCount::kN);
    int const warp_idx_k = warp_idx / (Base::WarpCount::kM * Base::WarpCount::kN);
    int const warp_idx_m = warp_idx_mn % Base::WarpCount::kM;
    int const warp_idx_n = warp_idx_mn / Base::WarpCount::kM;

    this->warp_tile_iterator_A_.add_tile_offset({warp_idx_m, Base::kWarpGemmIterations * warp_idx_k});
    this->warp_tile_iterator_B_.add_tile_offset({Base::kWarpGemmIterationsForB * warp_idx_k, warp_idx_n});

    warp_scales_ = shared_storage.operand_scale.data() + warp_idx_n * Base::WarpGemm::kN;
  }

  /// accum += the slice's products. The global iterators start at the
  /// slice's first k tile; gemm_k_iterations may be 0.
  CUTLASS_DEVICE
  void operator()(int gemm_k_iterations, FragmentC& accum, IteratorA iterator_A, IteratorB iterator_B,
                  IteratorScale iterator_scale) {
    TransformA transform_A;
    TransformBAfterLDG ldg_converter;
    TransformBAfterLDS lds_converter;
    Operator warp_mma;

    //
    // Prologue: first tile and the scale row into stage 0
    //
    FragmentA tb_frag_A;
    FragmentB tb_frag_B;
    FragmentScale tb_frag_scales;

    tb_frag_A.clear();
    tb_frag_B.clear();
    tb_frag_scales.clear();

    // An empty slice reads nothing.
    iterator_A.clear_mask(gemm_k_iterations == 0);
    iterator_B.clear_mask(gemm_k_iterations == 0);

    iterator_A.load(tb_frag_A);
    iterator_B.load(tb_frag_B);
    iterator_scale.load(tb_frag_scales);

    ++iterator_A;
    ++iterator_B;

    this->smem_iterator_A_.store(transform_A(tb_frag_A));
    this->smem_iterator_B_.store(ldg_converter(tb_frag_B));
    this->smem_iterator_scale_.store(tb_frag_scales);

    ++this->smem_iterator_A_;
    ++this->smem_iterator_B_;

    __syncthreads();

    WarpScales warp_scales;
    WarpDequantizer::load(warp_scales, warp_scales_, lane_idx_);

    // Fragments of the current and the next k-step.
    WarpFragmentA warp_frag_A[2];
    WarpFragmentB warp_frag_B[2];
    WarpTransformedFragmentB converted_frag_B;

    this->warp_tile_iterator_A_.set_kgroup_index(0);
    this->warp_tile_iterator_B_.set_kgroup_index(0);

    this->warp_tile_iterator_A_.load(warp_frag_A[0]);
    this->warp_tile_iterator_B_.load(warp_frag_B[0]);

    ++this->warp_tile_iterator_A_;
    ++this->warp_tile_iterator_B_;

    // The prefetch of the last iteration reads nothing.
    iterator_A.clear_mask(gemm_k_iterations <= 1);
    iterator_B.clear_mask(gemm_k_iterations <= 1);

    int smem_write_stage_idx = 1;

    //
    // Main loop
    //
    CUTLASS_GEMM_LOOP
    for (; gemm_k_iterations > 0; --gemm_k_iterations) {
      CUTLASS_PRAGMA_UNROLL
      for (int warp_mma_k = 0; warp_mma_k < Base::kWarpGemmIterations; ++warp_mma_k) {
        // The last k-step stores the prefetched tile and swaps the stages
        // before the loads of the next tile's first k-step.
        if (warp_mma_k == Base::kWarpGemmIterations - 1) {
          this->smem_iterator_A_.store(transform_A(tb_frag_A));
          this->smem_iterator_B_.store(ldg_converter(tb_frag_B));

          __syncthreads();

          ++this->smem_iterator_A_;
          ++this->smem_iterator_B_;

          if (smem_write_stage_idx == 1) {
            this->smem_iterator_A_.add_tile_offset({0, -Base::kStages});
            this->smem_iterator_B_.add_tile_offset({-Base::kStages, 0});
          } else {
            this->warp_tile_iterator_A_.add_tile_offset(
                {0, -Base::kStages * Policy::kPartitionsK * Base::kWarpGemmIterations});
            this->warp_tile_iterator_B_.add_tile_offset(
                {-Base::kStages * Policy::kPartitionsK * Base::kWarpGemmIterationsForB, 0});
          }

          smem_write_stage_idx ^= 1;
        }

        this->warp_tile_iterator_A_.set_kgroup_index((warp_mma_k + 1) % Base::kWarpGemmIterations);
        this->warp_tile_iterator_A_.load(warp_frag_A[(warp_mma_k + 1) % 2]);
        ++this->warp_tile_iterator_A_;

        int const warp_tileB_k_compute_offset = warp_mma_k % Base::kNumKIterationsPerWarpBLoad;
        int const warp_tileB_k_load_offset = warp_mma_k / Base::kNumKIterationsPerWarpBLoad;

        // The next B fragment, one k-group ahead.
        if (warp_tileB_k_compute_offset == Base::kNumKIterationsPerWarpBLoad - 1) {
          this->warp_tile_iterator_B_.set_kgroup_index((warp_tileB_k_load_offset + 1) %
                                                       Base::kWarpGemmIterationsForB);
          this->warp_tile_iterator_B_.load(warp_frag_B[(warp_tileB_k_load_offset + 1) % 2]);
          ++this->warp_tile_iterator_B_;
        }

        if (warp_mma_k == 0) {
          tb_frag_A.clear();
          iterator_A.load(tb_frag_A);
          ++iterator_A;

          tb_frag_B.clear();
          iterator_B.load(tb_frag_B);
          ++iterator_B;

          iterator_A.clear_mask(gemm_k_iterations <= 2);
          iterator_B.clear_mask(gemm_k_iterations <= 2);
        }

        // Convert and scale once per loaded B fragment.
        if (warp_tileB_k_compute_offset == 0) {
          converted_frag_B = lds_converter(warp_frag_B[warp_tileB_k_load_offset % 2]);
          WarpDequantizer::apply(converted_frag_B, warp_scales);
        }

        WarpDequantizer::mma(warp_mma, accum, warp_frag_A[warp_mma_k % 2], converted_frag_B,
                             warp_tileB_k_compute_offset);
      }
    }
  }
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
