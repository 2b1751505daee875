#pragma once

// The main-loop, warp-operator and epilogue types of the int8 instances, per
// generation, spelled out argument by argument as the kernels will use them.
// Compile-only checks and the test kernels instantiate these.

#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/mma.h"
#include "cutlass/epilogue/threadblock/default_epilogue_tensor_op.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/gemm/warp/mma_tensor_op_sm70.h"
#include "cutlass/layout/tensor_op_multiplicand_sm70.h"
#include "cutlass/layout/tensor_op_multiplicand_sm75.h"
#include "cutlass/numeric_conversion.h"
#include "cutlass/transform/pitch_linear_thread_map.h"
#include "cutlass/transform/threadblock/predicated_tile_access_iterator.h"
#include "cutlass/transform/threadblock/predicated_tile_iterator.h"
#include "cutlass/transform/threadblock/regular_tile_access_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op_sm70.h"

#include "cutlass_extensions/epilogue/thread/output_op_for_tag.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_multistage.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_pipelined.h"
#include "cutlass_extensions/gemm/warp/mma_tensorop_compute_B_with_f16.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace dqt {

using cutlass::half_t;
using cutlass::MatrixShape;
using cutlass::gemm::GemmShape;
using cutlass::layout::ColumnMajor;
using cutlass::layout::PitchLinearShape;
using cutlass::layout::RowMajor;
namespace tb = cutlass::transform::threadblock;
using Identity = cutlass::transform::thread::UnaryTransform::Identity;
constexpr auto kRound = cutlass::FloatRoundStyle::round_to_nearest;

/// The scale row: 16 threads with 8 fp16 each; shared by all generations.
using ScaleThreadMap = cutlass::transform::PitchLinearStripminedThreadMap<PitchLinearShape<128, 1>, 16, 8>;
using IteratorScale = tb::PredicatedTileIterator<MatrixShape<1, 128>, half_t, RowMajor, 0, ScaleThreadMap, 8, false>;

/// Turing warp operator; Ampere differs in the instruction only.
template <int TM, typename InstructionShape, typename WeightType = uint8_t>
using WarpMmaComputeB = cutlass::gemm::warp::MmaTensorOpComputeBWithF16<
    GemmShape<TM, 32, 64>, half_t, cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>, WeightType,
    cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 64>, float, RowMajor,
    cutlass::gemm::warp::MmaTensorOpPolicy<cutlass::arch::Mma<InstructionShape, 32, half_t, RowMajor, half_t,
                                                              ColumnMajor, float, RowMajor,
                                                              cutlass::arch::OpMultiplyAdd>,
                                           MatrixShape<1, 1>>,
    GemmShape<16, 8, 16>, 1, false, bool>;

template <int TM>
struct Sm75 {
  using ArchTag = cutlass::arch::Sm75;
  using Shape = GemmShape<TM, 128, 64>;
  using InstructionShape = GemmShape<16, 8, 8>;
  using ThreadMapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TM>, 128,
                                                                       PitchLinearShape<8, 4>, 8>;
  using IteratorA = tb::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA, 8, false>;
  using SmemIteratorA = tb::RegularTileIterator<MatrixShape<TM, 64>, half_t,
                                                cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>, 0,
                                                ThreadMapA, 16>;
  using ThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 64>, 128,
                                                                       PitchLinearShape<8, 4>, 16>;
  using IteratorB = tb::PredicatedTileIterator<MatrixShape<128, 64>, uint8_t, ColumnMajor, 0, ThreadMapB, 16, false>;
  using SmemThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 128>, 128,
                                                                           PitchLinearShape<4, 8>, 16>;
  using SmemIteratorB = tb::RegularTileIterator<MatrixShape<64, 128>, uint8_t,
                                                cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 64>, 1,
                                                SmemThreadMapB, 16>;
  using WarpMma = WarpMmaComputeB<TM, InstructionShape>;
  using Policy = cutlass::gemm::threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using Mma = cutlass::gemm::threadblock::DqMmaPipelined<
      Shape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, IteratorScale, IteratorScale, float, RowMajor,
      Policy, cutlass::NumericArrayConverter<uint8_t, uint8_t, 64, kRound, Identity>,
      cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>, bool>;
};

template <int TM, int Stages>
struct Sm80 {
  using ArchTag = cutlass::arch::Sm80;
  using Shape = GemmShape<TM, 128, 64>;
  using InstructionShape = GemmShape<16, 8, 16>;
  using ThreadMapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TM>, 128,
                                                                       PitchLinearShape<8, 4>, 8>;
  using IteratorA = tb::PredicatedTileAccessIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA,
                                                     cutlass::Array<half_t, 8, false>, false>;
  using SmemIteratorA = tb::RegularTileAccessIterator<MatrixShape<TM, 64>, half_t,
                                                      cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>,
                                                      0, ThreadMapA, 16>;
  using ThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 64>, 128,
                                                                       PitchLinearShape<8, 4>, 16>;
  using IteratorB = tb::PredicatedTileAccessIterator<MatrixShape<128, 64>, uint8_t, ColumnMajor, 0, ThreadMapB,
                                                     cutlass::Array<uint8_t, 16, false>, false>;
  using SmemThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 128>, 128,
                                                                           PitchLinearShape<4, 8>, 16>;
  using SmemIteratorB = tb::RegularTileAccessIterator<MatrixShape<64, 128>, uint8_t,
                                                      cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 64>,
                                                      1, SmemThreadMapB, 16>;
  using WarpMma = WarpMmaComputeB<TM, InstructionShape>;
  using Policy = cutlass::gemm::threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using Mma = cutlass::gemm::threadblock::DqMmaMultistage<
      Shape, IteratorA, SmemIteratorA, cutlass::arch::CacheOperation::Global, IteratorB, SmemIteratorB,
      cutlass::arch::CacheOperation::Global, IteratorScale, IteratorScale, float, RowMajor, Policy, Stages,
      cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>,
      cutlass::gemm::SharedMemoryClearOption::kNone, bool>;
};

template <int TM>
struct Sm70 {
  using ArchTag = cutlass::arch::Sm70;
  using Shape = GemmShape<TM, 128, 64>;
  using ThreadMapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TM>, 128,
                                                                       PitchLinearShape<4, 8>, 8>;
  using IteratorA = tb::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA, 8, false>;
  using SmemIteratorA = tb::RegularTileIterator<MatrixShape<TM, 64>, half_t,
                                                cutlass::layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>,
                                                0, ThreadMapA, 16>;
  using ThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 64>, 128,
                                                                       PitchLinearShape<8, 4>, 8>;
  using IteratorB = tb::PredicatedTileIterator<MatrixShape<64, 128>, uint8_t, RowMajor, 0, ThreadMapB, 8, false>;
  using SmemIteratorB = tb::RegularTileIterator<MatrixShape<64, 128>, half_t,
                                                cutlass::layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>, 0,
                                                ThreadMapB, 16>;
  using WarpMma = cutlass::gemm::warp::MmaVoltaTensorOp<
      GemmShape<TM, 32, 64>, half_t, cutlass::layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>, half_t,
      cutlass::layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>, float, RowMajor,
      cutlass::gemm::warp::MmaTensorOpPolicy<cutlass::arch::Mma<GemmShape<16, 16, 4>, 32, half_t, RowMajor, half_t,
                                                                RowMajor, float, RowMajor,
                                                                cutlass::arch::OpMultiplyAdd>,
                                             MatrixShape<1, 1>>,
      bool>;
  using Policy = cutlass::gemm::threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using Mma = cutlass::gemm::threadblock::DqMmaPipelined<
      Shape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, IteratorScale, IteratorScale, float, RowMajor,
      Policy, cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 64>,
      cutlass::NumericArrayConverter<half_t, half_t, 8, kRound, Identity>, bool>;
};

}  // namespace dqt
