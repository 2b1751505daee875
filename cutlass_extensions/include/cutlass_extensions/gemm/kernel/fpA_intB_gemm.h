#pragma once

// The mixed-input GEMM kernel: D = OutputOp(A x dequantized W, C) for fp16
// activations A (m x k, row-major), processed int8 or packed int4 weights W
// with one fp16 scale per output column, and an fp16 source C (the biases).
// One CTA computes one TM x 128 output tile over one k slice; the slices of
// a tile are summed through D in slice order (serial split-k).

#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"
#include "cutlass/semaphore.h"

#include "cutlass_extensions/arch/generation_gate.h"

namespace cutlass {
namespace gemm {
namespace kernel {

/// How a generation's global B iterator sees the processed weights. Turing
/// and Ampere read the column-interleaved layout as a column-major matrix of
/// kInterleave k rows and n / kInterleave columns, where one 128-byte row
/// tile holds 64 k of kInterleave columns (2 for int8, 4 for int4); their
/// main loops read whole 64-deep k tiles of it, so k must be a multiple of
/// 64. Volta reads the weights row-major, k rows of n, and masks a partial
/// last k tile. The weight type defaults to int8, as in the main loops.
template <typename ArchTag, typename ElementB = uint8_t>
struct MixedGemmWeightView {
  static constexpr int kInterleave = 128 * 8 / (64 * sizeof_bits<ElementB>::value);
  static constexpr bool kWholeKTiles = true;
  /// Formed in 64 bits: kInterleave x k passes 2^31 for k near 2^31 / kInterleave.
  CUTLASS_HOST_DEVICE
  static constexpr int64_t leading_dimension(int, int k) { return static_cast<int64_t>(kInterleave) * k; }
};

template <typename ElementB>
struct MixedGemmWeightView<arch::Sm70, ElementB> {
  static constexpr int kInterleave = 1;
  static constexpr bool kWholeKTiles = false;
  CUTLASS_HOST_DEVICE
  static constexpr int64_t leading_dimension(int n, int) { return n; }
};

/// Alignment of the weight operand in elements: one global access of the B
/// iterator, 16 bytes on Turing and Ampere (16 int8 or 32 int4 weights), 8
/// weights on Volta (8 bytes of int8, 4 of int4). Counted in elements of the
/// weight type so that the byte test of `is_aligned` asks for the access's
/// width for both weight types.
template <typename ArchTag, typename ElementB>
struct MixedGemmWeightAlignment {
  static constexpr int kElements = 128 / sizeof_bits<ElementB>::value;
};

template <typename ElementB>
struct MixedGemmWeightAlignment<arch::Sm70, ElementB> {
  static constexpr int kElements = 8;
};

/// Whether the output operator reads its source operand (the biases): every
/// scale kind but Default adds it; Default with beta 0 never reads it.
template <typename OutputOp>
struct OutputOpReadsSource {
  static constexpr bool value = OutputOp::kScale != epilogue::thread::ScaleType::Default;
};

template <typename Mma_, typename Epilogue_, typename ThreadblockSwizzle_, typename ArchTag_, bool SerialSplitKEnabled>
struct GemmFpAIntB {
  using Mma = Mma_;
  using Epilogue = Epilogue_;
  using EpilogueOutputOp = typename Epilogue::OutputOp;
  using ThreadblockSwizzle = ThreadblockSwizzle_;
  using ArchTag = ArchTag_;
  static bool const kSplitKSerial = SerialSplitKEnabled;

  using ElementA = typename Mma::IteratorA::Element;
  using LayoutA = typename Mma::IteratorA::Layout;
  using ElementB = typename Mma::IteratorB::Element;
  using LayoutB = typename Mma::IteratorB::Layout;
  using ElementScale = typename Mma::IteratorScale::Element;
  using LayoutScale = typename Mma::IteratorScale::Layout;
  using ElementC = typename Epilogue::OutputTileIterator::Element;
  using LayoutC = typename Epilogue::OutputTileIterator::Layout;

  using ThreadblockShape = typename Mma::Shape;
  using WarpCount = typename Mma::WarpCount;
  static int const kThreadCount = 32 * WarpCount::kCount;

  using WeightView = MixedGemmWeightView<ArchTag, ElementB>;
  static constexpr int kInterleave = WeightView::kInterleave;
  static constexpr bool kReadsSource = OutputOpReadsSource<EpilogueOutputOp>::value;

  static_assert(Mma::IteratorB::Shape::kRow == kInterleave * Mma::Shape::kK,
                "The main loop's global B tile is the CTA's k tile in the generation's weight view");

  /// Host argument record, filled by the launcher.
  struct Arguments {
    int mode = 0;
    GemmCoord problem_size;
    typename Mma::IteratorA::TensorRef ref_A;
    typename Mma::IteratorB::TensorRef ref_B;
    typename Mma::IteratorScale::TensorRef ref_scale;
    typename Epilogue::OutputTileIterator::TensorRef ref_C;
    typename Epilogue::OutputTileIterator::TensorRef ref_D;
    int batch_count = 1;
    typename EpilogueOutputOp::Params output_op;
    void const* reserved_ptr_0 = nullptr;
    void const* reserved_ptr_1 = nullptr;
    void const* reserved_ptr_2 = nullptr;
    int batch_stride_D = 0;

    CUTLASS_HOST_DEVICE
    Arguments() {}

    CUTLASS_HOST_DEVICE
    Arguments(GemmCoord const& problem_size, typename Mma::IteratorA::TensorRef ref_A,
              typename Mma::IteratorB::TensorRef ref_B, typename Mma::IteratorScale::TensorRef ref_scale,
              typename Epilogue::OutputTileIterator::TensorRef ref_C,
              typename Epilogue::OutputTileIterator::TensorRef ref_D, int serial_split_k_factor,
              typename EpilogueOutputOp::Params output_op = typename EpilogueOutputOp::Params(),
              void const* reserved_ptr_0 = nullptr, void const* reserved_ptr_1 = nullptr,
              void const* reserved_ptr_2 = nullptr)
        : problem_size(problem_size),
          ref_A(ref_A),
          ref_B(ref_B),
          ref_scale(ref_scale),
          ref_C(ref_C),
          ref_D(ref_D),
          batch_count(serial_split_k_factor),
          output_op(output_op),
          reserved_ptr_0(reserved_ptr_0),
          reserved_ptr_1(reserved_ptr_1),
          reserved_ptr_2(reserved_ptr_2) {}
  };

  /// Kernel parameter block, passed by value as the launch's only argument.
  struct Params {
    GemmCoord problem_size;
    GemmCoord grid_tiled_shape;
    int swizzle_log_tile = 0;
    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorA::TensorRef ref_A;
    typename Mma::IteratorB::Params params_B;
    typename Mma::IteratorB::TensorRef ref_B;
    typename Mma::IteratorScale::Params params_scale;
    typename Mma::IteratorScale::TensorRef ref_scale;
    typename Epilogue::OutputTileIterator::Params params_C;
    typename Epilogue::OutputTileIterator::TensorRef ref_C;
    typename Epilogue::OutputTileIterator::Params params_D;
    typename Epilogue::OutputTileIterator::TensorRef ref_D;
    typename EpilogueOutputOp::Params output_op;
    int* semaphore = nullptr;
    int gemm_k_size = 0;
    void const* reserved_ptr_0 = nullptr;
    void const* reserved_ptr_1 = nullptr;
    void const* reserved_ptr_2 = nullptr;

    CUTLASS_HOST_DEVICE
    Params() {}

    CUTLASS_HOST_DEVICE
    Params(Arguments const& args, GemmCoord const& grid_tiled_shape, int gemm_k_size, void* workspace = nullptr)
        : problem_size(args.problem_size),
          grid_tiled_shape(grid_tiled_shape),
          swizzle_log_tile(ThreadblockSwizzle().get_log_tile(grid_tiled_shape)),
          params_A(args.ref_A.layout()),
          ref_A(args.ref_A),
          params_B(args.ref_B.layout()),
          ref_B(args.ref_B),
          params_scale(args.ref_scale.layout()),
          ref_scale(args.ref_scale),
          params_C(args.ref_C.layout()),
          ref_C(args.ref_C),
          params_D(args.ref_D.layout()),
          ref_D(args.ref_D),
          output_op(args.output_op),
          semaphore(static_cast<int*>(workspace)),
          gemm_k_size(gemm_k_size),
          reserved_ptr_0(args.reserved_ptr_0),
          reserved_ptr_1(args.reserved_ptr_1),
          reserved_ptr_2(args.reserved_ptr_2) {}
  };

  /// The main loop's and the epilogue's storage share the same bytes; the
  /// barrier after the main loop separates their use.
  union SharedStorage {
    typename Mma::SharedStorage main_loop;
    typename Epilogue::SharedStorage epilogue;
  };

  CUTLASS_HOST_DEVICE
  GemmFpAIntB() {}

  /// Operand admission: every base address a multiple of one access in bytes
  /// and every leading dimension a multiple of one access in elements, since
  /// the iterators move whole vectors (16 bytes; 8 for Volta's weights). A
  /// null pointer and a zero stride pass (the scale row and a shared bias row
  /// have stride 0). A bias epilogue reads its source for every output tile,
  /// so it needs a bias pointer.
  CUTLASS_HOST_DEVICE
  static Status can_implement(Arguments const& args) {
    static int const kAlignmentA = 8;
    static int const kAlignmentB = MixedGemmWeightAlignment<ArchTag, ElementB>::kElements;
    static int const kAlignmentScale = 8;
    static int const kAlignmentC = 8;

    if (!is_aligned(args.ref_A, kAlignmentA) || !is_aligned(args.ref_B, kAlignmentB) ||
        !is_aligned(args.ref_scale, kAlignmentScale) || !is_aligned(args.ref_C, kAlignmentC) ||
        !is_aligned(args.ref_D, kAlignmentC)) {
      return Status::kErrorMisalignedOperand;
    }
    if (kReadsSource && args.ref_C.data() == nullptr) {
      return Status::kErrorInvalidProblem;
    }
    return Status::kSuccess;
  }

  /// Work of one CTA.
  CUTLASS_DEVICE
  void operator()(Params const& params, SharedStorage& shared_storage) {
    if constexpr (arch::GenerationGate<ArchTag>::kOpen) {
      run(params, shared_storage);
    }
  }

 private:
  /// Base address a multiple of `elements` elements in bytes (counted in
  /// bits, so that sub-byte weights follow the same rule), leading dimension
  /// a multiple of `elements`.
  template <typename Ref>
  CUTLASS_HOST_DEVICE static bool is_aligned(Ref const& ref, int elements) {
    using Element = typename Ref::Element;
    uint64_t const bytes = static_cast<uint64_t>(elements) * sizeof_bits<Element>::value / 8;
    uint64_t const address = reinterpret_cast<uint64_t>(ref.data());
    return address % bytes == 0 && ref.stride(0) % elements == 0;
  }

  CUTLASS_DEVICE
  void run(Params const& params, SharedStorage& shared_storage) {
    ThreadblockSwizzle threadblock_swizzle;
    GemmCoord tile = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);

    if (params.grid_tiled_shape.m() <= tile.m() || params.grid_tiled_shape.n() <= tile.n()) {
      return;
    }

    int const k_begin = tile.k() * params.gemm_k_size;
    // (z + 1) x gemm_k_size can pass 2^31 for the last slice.
    int const k_end = static_cast<int>(
        platform::min(static_cast<int64_t>(params.problem_size.k()),
            static_cast<int64_t>(tile.k() + 1) * static_cast<int64_t>(params.gemm_k_size)));
    int const gemm_k_iterations = (k_end - k_begin + Mma::Shape::kK - 1) / Mma::Shape::kK;

    int const thread_idx = threadIdx.x;
    int const warp_idx = canonical_warp_idx_sync();
    int const lane_idx = threadIdx.x % 32;

    typename Mma::IteratorA iterator_A(params.params_A, params.ref_A.data(), {params.problem_size.m(), k_end},
                                       thread_idx, MatrixCoord{tile.m() * Mma::Shape::kM, k_begin});

    // Extent and origin in the generation's view of the weights.
    typename Mma::IteratorB iterator_B(
        params.params_B, params.ref_B.data(),
        weight_coord(k_end, params.problem_size.n()), thread_idx,
        weight_coord(k_begin, tile.n() * Mma::Shape::kN));

    typename Mma::IteratorScale iterator_scale(params.params_scale, params.ref_scale.data(),
                                               {1, params.problem_size.n()}, thread_idx,
                                               MatrixCoord{0, tile.n() * Mma::Shape::kN});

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

    bool const split = kSplitKSerial && params.grid_tiled_shape.k() > 1;

    // One word per output tile; grid_m x grid_n may pass 2^31, so the index
    // is 64-bit. Unsplit launches may have no workspace at all.
    int64_t const tile_idx =
        static_cast<int64_t>(tile.m()) + static_cast<int64_t>(tile.n()) * params.grid_tiled_shape.m();
    Semaphore semaphore(split ? params.semaphore + tile_idx : params.semaphore, thread_idx);

    if (split) {
      semaphore.fetch();
      output_op.set_k_partition(tile.k(), params.grid_tiled_shape.k());
    }

    typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ref_C.data(), params.problem_size.mn(),
                                                     thread_idx, tile_origin);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ref_D.data(), params.problem_size.mn(),
                                                     thread_idx, tile_origin);

    Epilogue epilogue(shared_storage.epilogue, thread_idx, warp_idx, lane_idx);

    if (split) {
      // Later slices add to what their predecessor left in D.
      if (tile.k()) {
        iterator_C = iterator_D;
      }
      semaphore.wait(tile.k());
    }

    epilogue(output_op, iterator_D, accumulators, iterator_C);

    if (split) {
      // The last slice leaves 0, the others hand the turn on.
      int const lock = (params.grid_tiled_shape.k() == tile.k() + 1) ? 0 : tile.k() + 1;
      semaphore.release(lock);
    }
  }

  /// (k, n) in the weight view of the generation: (kInterleave * k, n / kInterleave).
  CUTLASS_DEVICE
  static MatrixCoord weight_coord(int k, int n) { return MatrixCoord{k * kInterleave, n / kInterleave}; }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
