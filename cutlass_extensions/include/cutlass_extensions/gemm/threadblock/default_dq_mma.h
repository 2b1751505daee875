#pragma once

// The dequantizing main loop of the mixed-input GEMM per GPU generation and
// weight type (int8 bytes or packed 4-bit values): thread maps, tile
// iterators, shared-memory layouts, warp operator and converters, for a CTA
// of TM x 128 x 64 and four warps of TM x 32 x 64 along n.
//
// Turing and Ampere stage the weights unchanged in shared memory (a half or
// a quarter of the bytes of fp16) and each warp converts its fragment right
// before the multiply; Volta's warp multiply reads fp16 B from shared memory,
// so it converts between the global load and the shared store.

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
#include "cutlass/numeric_types.h"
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

/// B of Turing and Ampere, per weight type. The processed layout packs each
/// 64-deep k tile of I columns into one 128-byte row tile (I = 2 for int8, 4
/// for int4), so in global memory the CTA's 64 x 128 (k x n) B tile is a
/// 64 I x 128 / I tile of the column-major view (GlobalShape). In
/// shared memory it is 64 x 128 column-major in the crosswise layout of the
/// weight's width. Both thread maps move 16 bytes per access, thread for
/// thread the same bytes. The warps load B in k-groups of 16 bytes per column
/// (WarpLoadShape): one ldmatrix row.
template <typename WeightType>
struct InterleavedWeightTile;

template <>
struct InterleavedWeightTile<uint8_t> {
  static constexpr int kAccessElements = 16;
  using GlobalShape = MatrixShape<128, 64>;
  using GlobalThreadMap = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<128, 64>, 128,
                                                                   layout::PitchLinearShape<8, 4>, kAccessElements>;
  using SmemThreadMap = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<64, 128>, 128,
                                                                 layout::PitchLinearShape<4, 8>, kAccessElements>;
  using SmemLayout = layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 64>;
  using WarpLoadShape = GemmShape<16, 8, 16>;
};

template <>
struct InterleavedWeightTile<uint4b_t> {
  static constexpr int kAccessElements = 32;
  using GlobalShape = MatrixShape<256, 32>;
  using GlobalThreadMap = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<256, 32>, 128,
                                                                   layout::PitchLinearShape<8, 4>, kAccessElements>;
  using SmemThreadMap = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<64, 128>, 128,
                                                                 layout::PitchLinearShape<2, 16>, kAccessElements>;
  using SmemLayout = layout::ColumnMajorTensorOpMultiplicandCrosswise<4, 64>;
  using WarpLoadShape = GemmShape<16, 8, 32>;
};

template <typename WeightType, typename WarpShape, typename InstructionShape>
using WarpMmaComputeB = warp::MmaTensorOpComputeBWithF16<
    WarpShape, half_t, SmemLayoutA, WeightType, typename InterleavedWeightTile<WeightType>::SmemLayout, float,
    layout::RowMajor,
    warp::MmaTensorOpPolicy<arch::Mma<InstructionShape, 32, half_t, layout::RowMajor, half_t, layout::ColumnMajor,
                                      float, layout::RowMajor, arch::OpMultiplyAdd>,
                            MatrixShape<1, 1>>,
    typename InterleavedWeightTile<WeightType>::WarpLoadShape, 1, false, bool>;

using Identity = transform::thread::UnaryTransform::Identity;
constexpr FloatRoundStyle kRound = FloatRoundStyle::round_to_nearest;

}  // namespace dq_detail

/// Main loop of one GPU generation and weight type for a TM x 128 x 64 CTA.
/// The weight type comes last and defaults to int8, so an int8 main loop is
/// named by its generation and shapes alone.
template <typename ArchTag, typename ThreadblockShape, typename WarpShape, int Stages, typename WeightType = uint8_t,
          typename Enable = void>
struct DefaultDqMma;

/// Turing: two-stage pipeline with register-staged global loads, 16 x 8 x 8 MMA.
template <typename ThreadblockShape, typename WarpShape, typename WeightType>
struct DefaultDqMma<arch::Sm75, ThreadblockShape, WarpShape, 2, WeightType> {
  static constexpr int TM = ThreadblockShape::kM;
  using WeightTile = dq_detail::InterleavedWeightTile<WeightType>;
  using ThreadMapA = dq_detail::ThreadMapA<TM>;
  using IteratorA = transform::threadblock::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, layout::RowMajor, 1,
                                                                   ThreadMapA, 8, false>;
  using SmemIteratorA = transform::threadblock::RegularTileIterator<MatrixShape<TM, 64>, half_t,
                                                                    dq_detail::SmemLayoutA, 0, ThreadMapA, 16>;
  using IteratorB = transform::threadblock::PredicatedTileIterator<
      typename WeightTile::GlobalShape, WeightType, layout::ColumnMajor, 0, typename WeightTile::GlobalThreadMap,
      WeightTile::kAccessElements, false>;
  using SmemIteratorB = transform::threadblock::RegularTileIterator<MatrixShape<64, 128>, WeightType,
                                                                    typename WeightTile::SmemLayout, 1,
                                                                    typename WeightTile::SmemThreadMap, 16>;
  using WarpMma = dq_detail::WarpMmaComputeB<WeightType, WarpShape, GemmShape<16, 8, 8>>;
  using Policy = MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using ThreadblockMma = DqMmaPipelined<
      ThreadblockShape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, dq_detail::IteratorScale,
      dq_detail::IteratorScale, float, layout::RowMajor, Policy,
      NumericArrayConverter<WeightType, WeightType, IteratorB::Fragment::kElements, dq_detail::kRound,
                            dq_detail::Identity>,
      FastInterleavedAndBiasedNumericArrayConverter<half_t, WeightType, WarpMma::FragmentB::kElements>, bool>;
};

/// Ampere: 2 to 4 stages of cp.async copies, 16 x 8 x 16 MMA.
template <typename ThreadblockShape, typename WarpShape, int Stages, typename WeightType>
struct DefaultDqMma<arch::Sm80, ThreadblockShape, WarpShape, Stages, WeightType> {
  static constexpr int TM = ThreadblockShape::kM;
  using WeightTile = dq_detail::InterleavedWeightTile<WeightType>;
  using ThreadMapA = dq_detail::ThreadMapA<TM>;
  using IteratorA = transform::threadblock::PredicatedTileAccessIterator<MatrixShape<TM, 64>, half_t, layout::RowMajor,
                                                                         1, ThreadMapA, Array<half_t, 8, false>, false>;
  using SmemIteratorA = transform::threadblock::RegularTileAccessIterator<MatrixShape<TM, 64>, half_t,
                                                                          dq_detail::SmemLayoutA, 0, ThreadMapA, 16>;
  using IteratorB = transform::threadblock::PredicatedTileAccessIterator<
      typename WeightTile::GlobalShape, WeightType, layout::ColumnMajor, 0, typename WeightTile::GlobalThreadMap,
      Array<WeightType, WeightTile::kAccessElements, false>, false>;
  using SmemIteratorB = transform::threadblock::RegularTileAccessIterator<MatrixShape<64, 128>, WeightType,
                                                                          typename WeightTile::SmemLayout, 1,
                                                                          typename WeightTile::SmemThreadMap, 16>;
  using WarpMma = dq_detail::WarpMmaComputeB<WeightType, WarpShape, GemmShape<16, 8, 16>>;
  using Policy = MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using ThreadblockMma =
      DqMmaMultistage<ThreadblockShape, IteratorA, SmemIteratorA, arch::CacheOperation::Global, IteratorB,
                      SmemIteratorB, arch::CacheOperation::Global, dq_detail::IteratorScale, dq_detail::IteratorScale,
                      float, layout::RowMajor, Policy, Stages,
                      FastInterleavedAndBiasedNumericArrayConverter<half_t, WeightType, WarpMma::FragmentB::kElements>,
                      SharedMemoryClearOption::kNone, bool>;
};

/// Volta: two stages, B converted to fp16 before the shared store, 16 x 16 x 4
/// MMA. The weights are read row-major, 8 per access (8 bytes of int8, 4 of
/// int4), so only the element type differs between the weight types.
template <typename ThreadblockShape, typename WarpShape, typename WeightType>
struct DefaultDqMma<arch::Sm70, ThreadblockShape, WarpShape, 2, WeightType> {
  static constexpr int TM = ThreadblockShape::kM;
  using ThreadMapA = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<64, TM>, 128,
                                                              layout::PitchLinearShape<4, 8>, 8>;
  using IteratorA = transform::threadblock::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, layout::RowMajor, 1,
                                                                   ThreadMapA, 8, false>;
  using SmemIteratorA = transform::threadblock::RegularTileIterator<
      MatrixShape<TM, 64>, half_t, layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>, 0, ThreadMapA, 16>;
  using ThreadMapB = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<128, 64>, 128,
                                                              layout::PitchLinearShape<8, 4>, 8>;
  using IteratorB = transform::threadblock::PredicatedTileIterator<MatrixShape<64, 128>, WeightType, layout::RowMajor,
                                                                   0, ThreadMapB, 8, false>;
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
  using ThreadblockMma = DqMmaPipelined<
      ThreadblockShape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, dq_detail::IteratorScale,
      dq_detail::IteratorScale, float, layout::RowMajor, Policy,
      FastInterleavedAndBiasedNumericArrayConverter<half_t, WeightType, IteratorB::Fragment::kElements>,
      NumericArrayConverter<half_t, half_t, 8, dq_detail::kRound, dq_detail::Identity>, bool>;
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
