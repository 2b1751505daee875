#pragma once

// Multistage dequantizing main loop (Ampere). Tiles of A and of the
// quantized weights B go straight from global to shared memory with 16-byte
// cp.async copies cached in L2 only, into a ring of kStages slots, up to
// kStages - 1 tiles ahead of the one being computed. B stays in its stored
// form in shared memory; each warp converts its B fragment after the
// shared-memory load, multiplies it by the column scales in fp16 and feeds
// the fp16 instruction.

#include "cutlass/aligned_buffer.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/memory.h"
#include "cutlass/arch/memory_sm80.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Threadblock tile (concept: GemmShape)
    typename Shape_,
    /// Global access iterator over A
    typename IteratorA_,
    /// Shared-memory access iterator of A
    typename SmemIteratorA_,
    /// Cache operation of the A copies
    cutlass::arch::CacheOperation::Kind CacheOpA,
    /// Global access iterator over the quantized B
    typename IteratorB_,
    /// Shared-memory access iterator of B
    typename SmemIteratorB_,
    /// Cache operation of the B copies
    cutlass::arch::CacheOperation::Kind CacheOpB,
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
    /// Slots of the shared-memory ring
    int Stages,
    /// Applied to the warp's B fragment between shared load and the multiply
    typename TransformBAfterLDS_,
    /// Whether masked copies of the k loop clear their destination
    SharedMemoryClearOption SharedMemoryClear = SharedMemoryClearOption::kNone,
    /// Enabling parameter for specialisations
    typename Enable = bool>
class DqMmaMultistage : public DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, Stages> {
 public:
  using Base = DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, Stages>;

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

  using TransformBAfterLDS = TransformBAfterLDS_;

  static cutlass::arch::CacheOperation::Kind const kCacheOpA = CacheOpA;
  static cutlass::arch::CacheOperation::Kind const kCacheOpB = CacheOpB;

  using FragmentScale = typename IteratorScale::Fragment;
  using FragmentC = typename Policy::Operator::FragmentC;

  using Operator = typename Policy::Operator;
  using ArchTag = typename Policy::Operator::ArchTag;
  using WarpDequantizer = typename Base::WarpDequantizer;

  static ComplexTransform const kTransformA = Operator::kTransformA;
  static ComplexTransform const kTransformB = Operator::kTransformB;

  static_assert(Base::kStages >= 2, "DqMmaMultistage needs at least two stages");

  static_assert(platform::is_same<typename TransformBAfterLDS::source_type, typename Operator::FragmentB>::value,
                "TransformBAfterLDS acts on the warp's loaded B fragment");
  static_assert(platform::is_same<typename TransformBAfterLDS::result_type,
                                  typename WarpDequantizer::TransformedFragmentB>::value,
                "TransformBAfterLDS yields the warp operator's fp16 B operand");

  struct Detail {
    /// cp.async per thread and stage
    static int const AsyncCopyIterationsPerStageA = IteratorA::ThreadMap::Iterations::kCount;
    static int const AsyncCopyIterationsPerStageB = IteratorB::ThreadMap::Iterations::kCount;

    static int const kStages = Stages;

    /// The copies of the next tile are spread over the warp k-steps.
    static int const kAccessesPerGroupA =
        (AsyncCopyIterationsPerStageA + Base::kWarpGemmIterations - 1) / Base::kWarpGemmIterations;
    static int const kAccessesPerGroupB =
        (AsyncCopyIterationsPerStageB + Base::kWarpGemmIterations - 1) / Base::kWarpGemmIterations;

    /// Bytes per copy: cp.async with the L2-only cache hint moves 16.
    static int const kSrcBytesA = sizeof_bits<typename IteratorA::Element>::value *
                                  IteratorA::ThreadMap::kElementsPerAccess / IteratorA::kAccessesPerVector / 8;
    static int const kSrcBytesB = sizeof_bits<typename IteratorB::Element>::value *
                                  IteratorB::ThreadMap::kElementsPerAccess / IteratorB::kAccessesPerVector / 8;
  };

  static_assert(CacheOpA != cutlass::arch::CacheOperation::Global || Detail::kSrcBytesA == 16,
                "L2-only copies of A must be 16 bytes");
  static_assert(CacheOpB != cutlass::arch::CacheOperation::Global || Detail::kSrcBytesB == 16,
                "L2-only copies of B must be 16 bytes");

 private:
  using WarpFragmentA = typename Operator::FragmentA;
  using WarpFragmentB = typename Operator::FragmentB;
  using WarpTransformedFragmentB = typename WarpDequantizer::TransformedFragmentB;
  using WarpScales = typename WarpDequantizer::ScaleFragment;

  /// Live from one k tile to the next.
  struct PipeState {
    WarpFragmentA warp_frag_A[2];
    WarpFragmentB warp_frag_B[2];
    WarpTransformedFragmentB converted_frag_B;
    WarpScales warp_scales;
  };

 private:
  Operator warp_mma_;

  SmemIteratorA smem_iterator_A_;
  SmemIteratorB smem_iterator_B_;
  SmemIteratorScale smem_iterator_scale_;

  ElementScale const* warp_scales_;
  int lane_idx_;

  int smem_write_stage_idx_;
  int smem_read_stage_idx_;

 public:
  CUTLASS_DEVICE
  DqMmaMultistage(typename Base::SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : Base(shared_storage, thread_idx, warp_idx, lane_idx),
        smem_iterator_A_(shared_storage.operand_A_ref(), thread_idx),
        smem_iterator_B_(shared_storage.operand_B_ref(), thread_idx),
        smem_iterator_scale_(typename SmemIteratorScale::Params(LayoutScale(Shape::kN)),
                             shared_storage.operand_scale.data(), {1, Shape::kN}, thread_idx),
        lane_idx_(lane_idx),
        smem_write_stage_idx_(0),
        smem_read_stage_idx_(0) {
    int const warp_idx_mn = warp_idx % (Base::WarpCount::kM * Base::WarpCount::kN);
    int const warp_idx_k = warp_idx / (Base::WarpCount::kM * Base::WarpCount::kN);
    int const warp_idx_m = warp_idx_mn % Base::WarpCount::kM;
    int const warp_idx_n = warp_idx_mn / Base::WarpCount::kM;

    this->warp_tile_iterator_A_.add_tile_offset({warp_idx_m, Base::kWarpGemmIterations * warp_idx_k});
    this->warp_tile_iterator_B_.add_tile_offset({Base::kWarpGemmIterationsForB * warp_idx_k, warp_idx_n});

    warp_scales_ = shared_storage.operand_scale.data() + warp_idx_n * Base::WarpGemm::kN;
  }

 private:
  CUTLASS_DEVICE
  void advance_smem_read_stage() {
    ++smem_read_stage_idx_;
    if (smem_read_stage_idx_ == Base::kStages) {
      this->warp_tile_iterator_A_.add_tile_offset(
          {0, -Base::kStages * Policy::kPartitionsK * Base::kWarpGemmIterations});
      this->warp_tile_iterator_B_.add_tile_offset(
          {-Base::kStages * Policy::kPartitionsK * Base::kWarpGemmIterationsForB, 0});
      smem_read_stage_idx_ = 0;
    }
  }

  CUTLASS_DEVICE
  void advance_smem_write_stage(IteratorA& iterator_A, IteratorB& iterator_B) {
    iterator_A.add_tile_offset({0, 1});
    iterator_B.add_tile_offset({1, 0});

    smem_iterator_A_.add_tile_offset({0, 1});
    smem_iterator_B_.add_tile_offset({1, 0});

    ++smem_write_stage_idx_;
    if (smem_write_stage_idx_ == Base::kStages) {
      smem_iterator_A_.add_tile_offset({0, -Base::kStages});
      smem_iterator_B_.add_tile_offset({-Base::kStages, 0});
      smem_write_stage_idx_ = 0;
    }
  }

  /// Issues a group of the copies of one tile; `Fill` makes masked copies
  /// write zeros (src-size 0: still nothing is read).
  template <bool Fill>
  CUTLASS_DEVICE void copy_tiles(IteratorA& iterator_A, IteratorB& iterator_B, int group_start_A, int count_A,
                                 int group_start_B, int count_B) {
    iterator_A.set_iteration_index(group_start_A * IteratorA::kAccessesPerVector);
    this->smem_iterator_A_.set_iteration_index(group_start_A);

    CUTLASS_PRAGMA_UNROLL
    for (int j = 0; j < count_A; ++j) {
      if (group_start_A + j < Detail::AsyncCopyIterationsPerStageA) {
        auto* dst_ptr = reinterpret_cast<typename IteratorA::AccessType*>(this->smem_iterator_A_.get());
        CUTLASS_PRAGMA_UNROLL
        for (int v = 0; v < IteratorA::kAccessesPerVector; ++v) {
          if (Fill) {
            cutlass::arch::cp_async_zfill<Detail::kSrcBytesA, kCacheOpA>(dst_ptr + v, iterator_A.get(),
                                                                         iterator_A.valid());
          } else {
            cutlass::arch::cp_async<Detail::kSrcBytesA, kCacheOpA>(dst_ptr + v, iterator_A.get(),
                                                                   iterator_A.valid());
          }
          ++iterator_A;
        }
        ++this->smem_iterator_A_;
      }
    }

    iterator_B.set_iteration_index(group_start_B * IteratorB::kAccessesPerVector);
    this->smem_iterator_B_.set_iteration_index(group_start_B);

    CUTLASS_PRAGMA_UNROLL
    for (int j = 0; j < count_B; ++j) {
      if (group_start_B + j < Detail::AsyncCopyIterationsPerStageB) {
        auto* dst_ptr = reinterpret_cast<typename IteratorB::AccessType*>(this->smem_iterator_B_.get());
        CUTLASS_PRAGMA_UNROLL
        for (int v = 0; v < IteratorB::kAccessesPerVector; ++v) {
          if (Fill) {
            cutlass::arch::cp_async_zfill<Detail::kSrcBytesB, kCacheOpB>(dst_ptr + v, iterator_B.get(),
                                                                         iterator_B.valid());
          } else {
            cutlass::arch::cp_async<Detail::kSrcBytesB, kCacheOpB>(dst_ptr + v, iterator_B.get(),
                                                                   iterator_B.valid());
          }
          ++iterator_B;
        }
        ++this->smem_iterator_B_;
      }
    }
  }

  /// Wait for the oldest tile: at most kStages - 2 groups stay pending.
  CUTLASS_DEVICE
  void gmem_wait() {
    cutlass::arch::cp_async_wait<Base::kStages - 2>();
    __syncthreads();
  }

  CUTLASS_DEVICE
  void mac_loop_iter(PipeState& pipe_state, FragmentC& accum, IteratorA& iterator_A, IteratorB& iterator_B,
                     int& gemm_k_iterations) {
    CUTLASS_PRAGMA_UNROLL
    for (int warp_mma_k = 0; warp_mma_k < Base::kWarpGemmIterations; ++warp_mma_k) {
      int const warp_tileB_k_compute_offset = warp_mma_k % Base::kNumKIterationsPerWarpBLoad;
      int const warp_tileB_k_load_offset = warp_mma_k / Base::kNumKIterationsPerWarpBLoad;

      // Fragments one k-step (A) and one B load (B) ahead; at the last step
      // of a tile they come from the next slot, which the barrier below has
      // made complete.
      this->warp_tile_iterator_A_.set_kgroup_index((warp_mma_k + 1) % Base::kWarpGemmIterations);
      this->warp_tile_iterator_A_.load(pipe_state.warp_frag_A[(warp_mma_k + 1) % 2]);
      ++this->warp_tile_iterator_A_;

      if (warp_tileB_k_compute_offset == Base::kNumKIterationsPerWarpBLoad - 1) {
        this->warp_tile_iterator_B_.set_kgroup_index((warp_tileB_k_load_offset + 1) % Base::kWarpGemmIterationsForB);
        this->warp_tile_iterator_B_.load(pipe_state.warp_frag_B[(warp_tileB_k_load_offset + 1) % 2]);
        ++this->warp_tile_iterator_B_;
      }

      if (warp_tileB_k_compute_offset == 0) {
        TransformBAfterLDS lds_converter;
        pipe_state.converted_frag_B = lds_converter(pipe_state.warp_frag_B[warp_tileB_k_load_offset % 2]);
        WarpDequantizer::apply(pipe_state.converted_frag_B, pipe_state.warp_scales);
      }

      WarpDequantizer::mma(warp_mma_, accum, pipe_state.warp_frag_A[warp_mma_k % 2], pipe_state.converted_frag_B,
                           warp_tileB_k_compute_offset);

      // The copies of the tile kStages - 1 ahead, spread over the k-steps.
      if (warp_mma_k < Base::kWarpGemmIterations - 1) {
        copy_tiles<SharedMemoryClear == SharedMemoryClearOption::kZfill>(
            iterator_A, iterator_B, warp_mma_k * Detail::kAccessesPerGroupA, Detail::kAccessesPerGroupA,
            warp_mma_k * Detail::kAccessesPerGroupB, Detail::kAccessesPerGroupB);
      }

      if (warp_mma_k + 2 == Base::kWarpGemmIterations) {
        copy_tiles<SharedMemoryClear == SharedMemoryClearOption::kZfill>(
            iterator_A, iterator_B, (warp_mma_k + 1) * Detail::kAccessesPerGroupA, Detail::kAccessesPerGroupA,
            (warp_mma_k + 1) * Detail::kAccessesPerGroupB, Detail::kAccessesPerGroupB);

        cutlass::arch::cp_async_fence();

        // Every warp has loaded its last fragment of the read slot (above),
        // so after this barrier that slot may be refilled.
        gmem_wait();

        advance_smem_write_stage(iterator_A, iterator_B);
        advance_smem_read_stage();

        --gemm_k_iterations;
        iterator_A.clear_mask(gemm_k_iterations == 0);
        iterator_B.clear_mask(gemm_k_iterations == 0);
      }
    }
  }

 public:
  /// accum += the slice's products. The global iterators start at the
  /// slice's first k tile; gemm_k_iterations may be 0.
  CUTLASS_DEVICE
  void operator()(int gemm_k_iterations, FragmentC& accum, IteratorA iterator_A, IteratorB iterator_B,
                  IteratorScale iterator_scale) {
    // The scale row: an ordinary load of 16 bytes by the scale threads, once.
    FragmentScale tb_frag_scales;
    tb_frag_scales.clear();
    iterator_scale.load(tb_frag_scales);
    this->smem_iterator_scale_.store(tb_frag_scales);

    // Prologue: kStages - 1 tiles, one group each, also for tiles beyond the
    // slice (masked), so that the group count per tile is uniform.
    CUTLASS_PRAGMA_UNROLL
    for (int stage = 0; stage < Base::kStages - 1; ++stage, --gemm_k_iterations) {
      iterator_A.clear_mask(gemm_k_iterations <= 0);
      iterator_B.clear_mask(gemm_k_iterations <= 0);

      copy_tiles<true>(iterator_A, iterator_B, 0, Detail::AsyncCopyIterationsPerStageA, 0,
                       Detail::AsyncCopyIterationsPerStageB);

      advance_smem_write_stage(iterator_A, iterator_B);
      cutlass::arch::cp_async_fence();
    }

    gmem_wait();

    PipeState pipe_state;
    WarpDequantizer::load(pipe_state.warp_scales, warp_scales_, lane_idx_);

    iterator_A.clear_mask(gemm_k_iterations <= 0);
    iterator_B.clear_mask(gemm_k_iterations <= 0);

    this->warp_tile_iterator_A_.set_kgroup_index(0);
    this->warp_tile_iterator_A_.load(pipe_state.warp_frag_A[0]);
    ++this->warp_tile_iterator_A_;

    this->warp_tile_iterator_B_.set_kgroup_index(0);
    this->warp_tile_iterator_B_.load(pipe_state.warp_frag_B[0]);
    ++this->warp_tile_iterator_B_;

    CUTLASS_GEMM_LOOP
    for (; gemm_k_iterations > (-Base::kStages + 1);) {
      mac_loop_iter(pipe_state, accum, iterator_A, iterator_B, gemm_k_iterations);
    }

    // The prologue's zero-filling copies of tiles beyond a short slice may
    // still be pending; the epilogue reuses these bytes.
    cutlass::arch::cp_async_fence();
    cutlass::arch::cp_async_wait<0>();
  }
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
