#pragma once

// The dequantizing main loop of the int8 GEMM per GPU generation: thread
// maps, tile iterators, shared-memory layouts, warp operator and converters,
// for a CTA of TM x 128 x 64 and four warps of TM x 32 x 64 along n.
//
// Turing and Ampere stage the weight bytes unchanged in shared memory (half
// the bytes of fp16) and each warp converts its fragment right before the
// multiply; Volta's warp multiply reads fp16 B from shared memory, so it
// converts between the global load and the shared store.

#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/mma.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/gemm/warp/mma_tensor_op_sm70.h"
#include "cutlass/layout/tensor_op_multiplicand_sm70.h"
#include "cutlass/layout/tensor_op_multiplicand_sm75.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_conversion.h"
#include "cutlass/transform/pitch_linear_thread_map.h"
#include "cutlass/transform/threadblock/predicated_tile_access_iterator.h"
#include "cutlass/transform/threadblock/predicated_tile_iterator.h"
#include "cutlass/transform/threadblock/regular_tile_access_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op_sm70.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_multistage.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_pipelined.h"
#include "cutlass_extensions/gemm/warp/mma_tensorop_compute_B_with_f16.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

namespace dq_detail {

using PitchShape128x1 = layout::PitchLinearShape<128, 1>;

/// The CTA's row of 128 scales: 16 threads with 8 fp16 each (16-byte loads).
using ScaleThreadMap = transform::PitchLinearStripminedThreadMap<PitchShape128x1, 16, 8>;
using IteratorScale =
    transform::threadblock::PredicatedTileIterator<MatrixShape<1, 128>, half_t, layout::RowMajor, 0, ScaleThreadMap,
                                                   8, false>;

/// A of Turing and Ampere: 8 x 4 lanes of 8 fp16 over the TM x 64 tile.
template <int TM>
using ThreadMapA = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<64, TM>, 128,
                                                            layout::PitchLinearShape<8, 4>, 8>;
using SmemLayoutA = layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>;

/// B of Turing and Ampere: the 128 x 64 tile of the interleaved column-major
/// view in global memory (two output columns per view column), a 64 x 128
/// column-major tile in shared memory; both maps move 16 bytes per access.
using GlobalThreadMapB =
    transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<128, 64>, 128, layout::PitchLinearShape<8, 4>, 16>;
using SmemThreadMapB =
    transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<64, 128>, 128, layout::PitchLinearShape<4, 8>, 16>;
using SmemLayoutB = layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 64>;

template <typename WarpShape, typename InstructionShape>
using WarpMmaComputeB = warp::MmaTensorOpComputeBWithF16<
    WarpShape, half_t, SmemLayoutA, uint8_t, SmemLayoutB, float, layout::RowMajor,
    warp::MmaTensorOpPolicy<arch::Mma<InstructionShape, 32, half_t, layout::RowMajor, half_t, layout::ColumnMajor,
                                      float, layout::RowMajor, arch::OpMultiplyAdd>,
                            MatrixShape<1, 1>>,
    GemmShape<16, 8, 16>, 1, false, bool>;

using Identity = transform::thread::UnaryTransform::Identity;
constexpr FloatRoundStyle kRound = FloatRoundStyle::round_to_nearest;

}  // namespace dq_detail

/// Main loop of one GPU generation for a TM x 128 x 64 CTA.
template <typename ArchTag, typename ThreadblockShape, typename WarpShape, int Stages, typename Enable = void>
struct DefaultDqMma;

/// Turing: two-stage pipeline with register-staged global loads, 16 x 8 x 8 MMA.
template <typename ThreadblockShape, typename WarpShape>
struct DefaultDqMma<arch::Sm75, ThreadblockShape, WarpShape, 2> {
  static constexpr int TM = ThreadblockShape::kM;
  using ThreadMapA = dq_detail::ThreadMapA<TM>;
  using IteratorA = transform::threadblock::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, layout::RowMajor, 1,
                                                                   ThreadMapA, 8, false>;
  using SmemIteratorA = transform::threadblock::RegularTileIterator<MatrixShape<TM, 64>, half_t,
                                                                    dq_detail::SmemLayoutA, 0, ThreadMapA, 16>;
  using IteratorB = transform::threadblock::PredicatedTileIterator<MatrixShape<128, 64>, uint8_t, layout::ColumnMajor,
                                                                   0, dq_detail::GlobalThreadMapB, 16, false>;
  using SmemIteratorB = transform::threadblock::RegularTileIterator<MatrixShape<64, 128>, uint8_t,
                                                                    dq_detail::SmemLayoutB, 1,
                                                                    dq_detail::SmemThreadMapB, 16>;
  using WarpMma = dq_detail::WarpMmaComputeB<WarpShape, GemmShape<16, 8, 8>>;
  using Policy = MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using ThreadblockMma =
      DqMmaPipelined<ThreadblockShape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, dq_detail::IteratorScale,
                     dq_detail::IteratorScale, float, layout::RowMajor, Policy,
                     NumericArrayConverter<uint8_t, uint8_t, IteratorB::Fragment::kElements, dq_detail::kRound,
                                           dq_detail::Identity>,
                     FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>, bool>;
};

/// Ampere: 2 to 4 stages of cp.async copies, 16 x 8 x 16 MMA.
template <typename ThreadblockShape, typename WarpShape, int Stages>
struct DefaultDqMma<arch::Sm80, ThreadblockShape, WarpShape, Stages> {
  static constexpr int TM = ThreadblockShape::kM;
  using ThreadMapA = dq_detail::ThreadMapA<TM>;
  using IteratorA = transform::threadblock::PredicatedTileAccessIterator<MatrixShape<TM, 64>, half_t, layout::RowMajor,
                                                                         1, ThreadMapA, Array<half_t, 8, false>, false>;
  using SmemIteratorA = transform::threadblock::RegularTileAccessIterator<MatrixShape<TM, 64>, half_t,
                                                                          dq_detail::SmemLayoutA, 0, ThreadMapA, 16>;
  using IteratorB = transform::threadblock::PredicatedTileAccessIterator<MatrixShape<128, 64>, uint8_t,
                                                                         layout::ColumnMajor, 0,
                                                                         dq_detail::GlobalThreadMapB,
                                                                         Array<uint8_t, 16, false>, false>;
  using SmemIteratorB = transform::threadblock::RegularTileAccessIterator<MatrixShape<64, 128>, uint8_t,
                                                                          dq_detail::SmemLayoutB, 1,
                                                                          dq_detail::SmemThreadMapB, 16>;
  using WarpMma = dq_detail::WarpMmaComputeB<WarpShape, GemmShape<16, 8, 16>>;
  using Policy = MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using ThreadblockMma =
      DqMmaMultistage<ThreadblockShape, IteratorA, SmemIteratorA, arch::CacheOperation::Global, IteratorB,
                      SmemIteratorB, arch::CacheOperation::Global, dq_detail::IteratorScale, dq_detail::IteratorScale,
                      float, layout::RowMajor, Policy, Stages,
                      FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>,
                      SharedMemoryClearOption::kNone, bool>;
};

/// Volta: two stages, B converted to fp16 before the shared store, 16 x 16 x 4 MMA.
template <typename ThreadblockShape, typename WarpShape>
struct DefaultDqMma<arch::Sm70, ThreadblockShape, WarpShape, 2> {
  static constexpr int TM = ThreadblockShape::kM;
  using ThreadMapA = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<64, TM>, 128,
                                                              layout::PitchLinearShape<4, 8>, 8>;
  using IteratorA = transform::threadblock::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, layout::RowMajor, 1,
                                                                   ThreadMapA, 8, false>;
  using SmemIteratorA = transform::threadblock::RegularTileIterator<
      MatrixShape<TM, 64>, half_t, layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>, 0, ThreadMapA, 16>;
  using ThreadMapB = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<128, 64>, 128,
                                                              layout::PitchLinearShape<8, 4>, 8>;
  using IteratorB = transform::threadblock::PredicatedTileIterator<MatrixShape<64, 128>, uint8_t, layout::RowMajor, 0,
                                                                   ThreadMapB, 8, false>;
  using SmemLayoutB = layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>;
  using SmemIteratorB =
      transform::threadblock::RegularTileIterator<MatrixShape<64, 128>, half_t, SmemLayoutB, 0, ThreadMapB, 16>;
  using WarpMma = warp::MmaVoltaTensorOp<
      WarpShape, half_t, layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>, half_t, SmemLayoutB, float,
      layout::RowMajor,
      warp::MmaTensorOpPolicy<arch::Mma<GemmShape<16, 16, 4>, 32, half_t, layout::RowMajor, half_t, layout::RowMajor,
                                        float, layout::RowMajor, arch::OpMultiplyAdd>,
                              MatrixShape<1, 1>>,
      bool>;
  using Policy = MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using ThreadblockMma =
      DqMmaPipelined<ThreadblockShape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, dq_detail::IteratorScale,
                     dq_detail::IteratorScale, float, layout::RowMajor, Policy,
                     FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, IteratorB::Fragment::kElements>,
                     NumericArrayConverter<half_t, half_t, 8, dq_detail::kRound, dq_detail::Identity>, bool>;
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
