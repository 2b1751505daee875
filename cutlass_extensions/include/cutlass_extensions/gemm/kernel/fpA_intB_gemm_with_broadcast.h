#pragma once

// The mixed-input GEMM with a broadcast epilogue: D = OutputOp(A x
// dequantized W, C, vector) for fp16 activations A (m x k, row-major),
// processed weights W with one fp16 scale per output column, an fp16 source
// C (the residual, m x n) and an fp16 row vector broadcast to every output
// row (the bias). One CTA computes one TM x 128 output tile over all of k:
// no split-k, no semaphore, threadblocks never wait for one another.
//
// The main loop is the main path's, type for type; only the epilogue and the
// records differ from GemmFpAIntB.

#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/arch/generation_gate.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <typename Mma_, typename Epilogue_, typename ThreadblockSwizzle_, typename ArchTag_>
struct GemmFpAIntBWithBroadcast {
  using Mma = Mma_;
  using Epilogue = Epilogue_;
  using EpilogueOutputOp = typename Epilogue::OutputOp;
  using ThreadblockSwizzle = ThreadblockSwizzle_;
  using ArchTag = ArchTag_;

  using ElementA = typename Mma::IteratorA::Element;
  using LayoutA = typename Mma::IteratorA::Layout;
  using ElementB = typename Mma::IteratorB::Element;
  using LayoutB = typename Mma::IteratorB::Layout;
  using ElementScale = typename Mma::IteratorScale::Element;
  using LayoutScale = typename Mma::IteratorScale::Layout;
  using ElementC = typename Epilogue::OutputTileIterator::Element;
  using LayoutC = typename Epilogue::OutputTileIterator::Layout;
  using ElementVector = typename Epilogue::ElementVector;
  using ElementTensor = typename Epilogue::TensorTileIterator::Element;

  using ThreadblockShape = typename Mma::Shape;
  using WarpCount = typename Mma::WarpCount;
  static int const kThreadCount = 32 * WarpCount::kCount;

  static constexpr int kInterleave = MixedGemmWeightView<ArchTag>::kInterleave;
  /// Rows of the weight view per k: the interleaved view holds two output
  /// columns' bytes per column; Volta's row-major view has one row per k.
  static constexpr int kWeightViewRowsPerK = kInterleave == 2 ? 2 * 8 / sizeof_bits<ElementB>::value : 1;

  /// Host argument record, filled field by field by the launcher.
  struct Arguments {
    int mode = 0;  // only 0 (one GEMM) reaches a launch
    GemmCoord problem_size;
    int batch_count = 1;  // k slices; this kernel runs k in one
    typename EpilogueOutputOp::Params epilogue;

    ElementA const* ptr_A = nullptr;
    ElementB const* ptr_B = nullptr;
    ElementScale const* ptr_scale = nullptr;
    ElementC const* ptr_C = nullptr;  // the residual
    ElementC* ptr_D = nullptr;
    ElementVector const* ptr_Vector = nullptr;  // the bias row
    ElementTensor* ptr_Tensor = nullptr;        // second output; never written

    int64_t batch_stride_A = 0;
    int64_t batch_stride_B = 0;
    int64_t batch_stride_C = 0;
    int64_t batch_stride_D = 0;
    int64_t batch_stride_Vector = 0;
    int64_t batch_stride_Tensor = 0;

    int lda = 0;
    int ldb = 0;
    int ldc = 0;
    int ldd = 0;
    int ldr = 0;
    int ldt = 0;

    typename EpilogueOutputOp::Params second_output_op;

    void const* reserved_ptr_0 = nullptr;
    void const* reserved_ptr_1 = nullptr;
    void const* reserved_ptr_2 = nullptr;
  };

  /// Kernel parameter block, passed by value as the launch's only argument.
  /// The leading dimensions reach the kernel only through the iterator words.
  struct Params {
    GemmCoord problem_size;
    GemmCoord grid_tiled_shape;
    int swizzle_log_tile = 0;
    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorB::Params params_B;
    typename Mma::IteratorScale::Params params_scale;
    typename Epilogue::OutputTileIterator::Params params_C;
    typename Epilogue::OutputTileIterator::Params params_D;
    typename Epilogue::TensorTileIterator::Params params_Tensor;
    typename EpilogueOutputOp::Params output_op;
    int batch_count = 0;
    int gemm_k_size = 0;
    ElementA* ptr_A = nullptr;
    ElementB* ptr_B = nullptr;
    ElementC* ptr_C = nullptr;
    ElementScale* ptr_scale = nullptr;
    ElementC* ptr_D = nullptr;
    ElementVector* ptr_Vector = nullptr;
    int64_t ldr = 0;
    ElementTensor* ptr_Tensor = nullptr;
    int64_t batch_stride_A = 0;
    int64_t batch_stride_B = 0;
    int64_t batch_stride_C = 0;
    int64_t batch_stride_D = 0;
    int64_t batch_stride_Vector = 0;
    int64_t batch_stride_Tensor = 0;
    void const* reserved_ptr_0 = nullptr;
    void const* reserved_ptr_1 = nullptr;
    void const* reserved_ptr_2 = nullptr;

    CUTLASS_HOST_DEVICE
    Params() {}

    /// The workspace is not kept: nothing of this kernel uses one.
    CUTLASS_HOST_DEVICE
    Params(Arguments const& args, GemmCoord const& grid_tiled_shape, int gemm_k_size, void* /*workspace*/ = nullptr)
        : problem_size(args.problem_size),
          grid_tiled_shape(grid_tiled_shape),
          swizzle_log_tile(ThreadblockSwizzle().get_log_tile(grid_tiled_shape)),
          params_A(LayoutA(args.lda)),
          params_B(LayoutB(args.ldb)),
          params_scale(LayoutScale(0)),
          params_C(LayoutC(args.ldc)),
          params_D(LayoutC(args.ldd)),
          params_Tensor(LayoutC(args.ldt)),
          output_op(args.epilogue),
          batch_count(args.batch_count),
          gemm_k_size(gemm_k_size),
          ptr_A(const_cast<ElementA*>(args.ptr_A)),
          ptr_B(const_cast<ElementB*>(args.ptr_B)),
          ptr_C(const_cast<ElementC*>(args.ptr_C)),
          ptr_scale(const_cast<ElementScale*>(args.ptr_scale)),
          ptr_D(args.ptr_D),
          ptr_Vector(const_cast<ElementVector*>(args.ptr_Vector)),
          ldr(args.ldr),
          ptr_Tensor(args.ptr_Tensor),
          batch_stride_A(args.batch_stride_A),
          batch_stride_B(args.batch_stride_B),
          batch_stride_C(args.batch_stride_C),
          batch_stride_D(args.batch_stride_D),
          batch_stride_Vector(args.batch_stride_Vector),
          batch_stride_Tensor(args.batch_stride_Tensor),
          reserved_ptr_0(args.reserved_ptr_0),
          reserved_ptr_1(args.reserved_ptr_1),
          reserved_ptr_2(args.reserved_ptr_2) {}
  };

  // One layout for every generation, tile, output functor and weight type.
  static_assert(sizeof(Params) == 488, "the residual kernel's parameter block is 488 bytes");

  /// The main loop's and the epilogue's storage share the same bytes; the
  /// barrier after the main loop separates their use.
  union SharedStorage {
    typename Mma::SharedStorage main_loop;
    typename Epilogue::SharedStorage epilogue;
  };

  CUTLASS_HOST_DEVICE
  GemmFpAIntBWithBroadcast() {}

  /// Operand admission, after the adaptor's grid limits. The epilogue masks
  /// whole groups of 8 columns and every iterator moves 16-byte vectors (8
  /// bytes for Volta's weights), so each base address must be a multiple of
  /// one access and n, k and every leading dimension a multiple of one
  /// access in elements; otherwise the last group of a row would be read or
  /// written past the end of C, D, the bias or the scales. A null residual or
  /// bias reads as zeros and passes.
  CUTLASS_HOST_DEVICE
  static Status can_implement(Arguments const& args) {
    // One k slice: every CTA writes its whole tile of D.
    if (args.batch_count != 1) {
      return Status::kErrorInvalidProblem;
    }
    // The k-tile count is (k + 63) / 64 in 32 bits, and the interleaved
    // weight view's leading dimension (2k, 4k for int4) is a 32-bit int.
    int64_t const k = args.problem_size.k();
    if (k > INT32_MAX - (Mma::Shape::kK - 1) || k * kWeightViewRowsPerK > INT32_MAX) {
      return Status::kErrorInvalidProblem;
    }

    static int const kAlignment = 8;  // fp16 elements in 16 bytes
    static int const kAlignmentB = MixedGemmWeightAlignment<ArchTag, ElementB>::kElements;

    bool const aligned =
        is_aligned(args.ptr_A, kAlignment) && is_aligned(args.ptr_B, kAlignmentB) &&
        is_aligned(args.ptr_scale, kAlignment) && is_aligned(args.ptr_C, kAlignment) &&
        is_aligned(args.ptr_D, kAlignment) && is_aligned(args.ptr_Vector, kAlignment) &&
        is_aligned(args.ptr_Tensor, kAlignment) && args.problem_size.n() % kAlignment == 0 &&
        args.problem_size.k() % kAlignment == 0 && args.lda % kAlignment == 0 && args.ldb % kAlignmentB == 0 &&
        args.ldc % kAlignment == 0 && args.ldd % kAlignment == 0 && args.ldt % kAlignment == 0;
    return aligned ? Status::kSuccess : Status::kErrorMisalignedOperand;
  }

  /// Work of one CTA. Outside its own generation's device images the body is
  /// empty (not a trap): those entries are never launched by the runner.
  CUTLASS_DEVICE
  void operator()(Params const& params, SharedStorage& shared_storage) {
    static constexpr bool compile_needed = arch::GenerationGate<ArchTag>::kOpen;
    if constexpr (compile_needed) {
      run(params, shared_storage);
    }
  }

 private:
  /// Base address a multiple of `elements` elements in bytes (counted in
  /// bits, so that sub-byte weights follow the same rule).
  template <typename Element>
  CUTLASS_HOST_DEVICE static bool is_aligned(Element const* ptr, int elements) {
    uint64_t const bytes = static_cast<uint64_t>(elements) * sizeof_bits<Element>::value / 8;
    return reinterpret_cast<uint64_t>(ptr) % bytes == 0;
  }

  CUTLASS_DEVICE
  void run(Params const& params, SharedStorage& shared_storage) {
    ThreadblockSwizzle threadblock_swizzle;
    GemmCoord tile = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);

    if (params.grid_tiled_shape.m() <= tile.m() || params.grid_tiled_shape.n() <= tile.n()) {
      return;
    }

    int const k_begin = tile.k() * params.gemm_k_size;
    int const k_end = static_cast<int>(
        min(static_cast<int64_t>(params.problem_size.k()),
            static_cast<int64_t>(tile.k() + 1) * static_cast<int64_t>(params.gemm_k_size)));
    int const gemm_k_iterations = (k_end - k_begin + Mma::Shape::kK - 1) / Mma::Shape::kK;

    int const thread_idx = threadIdx.x;
    int const warp_idx = canonical_warp_idx_sync();
    int const lane_idx = threadIdx.x % 32;

    typename Mma::IteratorA iterator_A(params.params_A, params.ptr_A, {params.problem_size.m(), k_end}, thread_idx,
                                       MatrixCoord{tile.m() * Mma::Shape::kM, k_begin});

    // Extent and origin in the generation's view of the weights.
    typename Mma::IteratorB iterator_B(params.params_B, params.ptr_B, weight_coord(k_end, params.problem_size.n()),
                                       thread_idx, weight_coord(k_begin, tile.n() * Mma::Shape::kN));

    typename Mma::IteratorScale iterator_scale(params.params_scale, params.ptr_scale, {1, params.problem_size.n()},
                                               thread_idx, MatrixCoord{0, tile.n() * Mma::Shape::kN});

    typename Mma::FragmentC accumulators;
    accumulators.clear();

    Mma mma(shared_storage.main_loop, thread_idx, warp_idx, lane_idx);
    if (gemm_k_iterations > 0) {
      mma(gemm_k_iterations, accumulators, iterator_A, iterator_B, iterator_scale);
    }
    // The epilogue reuses the main loop's shared memory.
    __syncthreads();

    EpilogueOutputOp output_op(params.output_op);

    MatrixCoord const tile_origin{tile.m() * Mma::Shape::kM, tile.n() * Mma::Shape::kN};

    typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ptr_C, params.problem_size.mn(),
                                                     thread_idx, tile_origin);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ptr_D, params.problem_size.mn(),
                                                     thread_idx, tile_origin);
    typename Epilogue::TensorTileIterator iterator_T(params.params_Tensor, params.ptr_Tensor,
                                                     params.problem_size.mn(), thread_idx, tile_origin);

    // The epilogue reads the vector from the thread's own column of the
    // tile on; the tile's column comes from here. A null vector stays null
    // (read as zeros).
    ElementVector const* ptr_Vector = params.ptr_Vector;
    if (ptr_Vector != nullptr) {
      ptr_Vector += static_cast<int64_t>(tile_origin.column()) + static_cast<int64_t>(tile.m()) * params.ldr;
    }

    Epilogue epilogue(shared_storage.epilogue, thread_idx, warp_idx, lane_idx);
    epilogue(output_op, ptr_Vector, iterator_D, accumulators, iterator_C, iterator_T, params.problem_size.mn(),
             tile_origin);
  }

  /// (k, n) in the weight view of the generation: (kInterleave * k, n / kInterleave).
  CUTLASS_DEVICE
  static MatrixCoord weight_coord(int k, int n) { return MatrixCoord{k * kInterleave, n / kInterleave}; }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
