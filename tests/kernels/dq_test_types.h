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

#include "dq_test_iterators.h"

namespace dqt {

using cutlass::gemm::GemmShape;
using Identity = cutlass::transform::thread::UnaryTransform::Identity;
constexpr auto kRound = cutlass::FloatRoundStyle::round_to_nearest;

/// Turing warp operator; Ampere differs in the instruction only.
template <int TM, typename InstructionShape, typename WeightType = uint8_t>
using WarpMmaComputeB = cutlass::gemm::warp::MmaTensorOpComputeBWithF16<
    GemmShape<TM, 32, 64>, half_t, SmemLayoutA, WeightType, SmemLayoutB, float, RowMajor,
    cutlass::gemm::warp::MmaTensorOpPolicy<cutlass::arch::Mma<InstructionShape, 32, half_t, RowMajor, half_t,
                                                              ColumnMajor, float, RowMajor,
                                                              cutlass::arch::OpMultiplyAdd>,
                                           MatrixShape<1, 1>>,
    GemmShape<16, 8, 16>, 1, false, bool>;

template <int TM>
struct Sm75 : Sm75Iterators<TM> {
  using ArchTag = cutlass::arch::Sm75;
  using Shape = GemmShape<TM, 128, 64>;
  using InstructionShape = GemmShape<16, 8, 8>;
  using I = Sm75Iterators<TM>;
  using WarpMma = WarpMmaComputeB<TM, InstructionShape>;
  using Policy = cutlass::gemm::threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using Mma = cutlass::gemm::threadblock::DqMmaPipelined<
      Shape, typename I::IteratorA, typename I::SmemIteratorA, typename I::IteratorB, typename I::SmemIteratorB,
      IteratorScale, IteratorScale, float, RowMajor, Policy,
      cutlass::NumericArrayConverter<uint8_t, uint8_t, 64, kRound, Identity>,
      cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>, bool>;
};

template <int TM, int Stages>
struct Sm80 : Sm80Iterators<TM> {
  using ArchTag = cutlass::arch::Sm80;
  using Shape = GemmShape<TM, 128, 64>;
  using InstructionShape = GemmShape<16, 8, 16>;
  using I = Sm80Iterators<TM>;
  using WarpMma = WarpMmaComputeB<TM, InstructionShape>;
  using Policy = cutlass::gemm::threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;
  using Mma = cutlass::gemm::threadblock::DqMmaMultistage<
      Shape, typename I::IteratorA, typename I::SmemIteratorA, cutlass::arch::CacheOperation::Global,
      typename I::IteratorB, typename I::SmemIteratorB, cutlass::arch::CacheOperation::Global, IteratorScale,
      IteratorScale, float, RowMajor, Policy, Stages,
      cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>,
      cutlass::gemm::SharedMemoryClearOption::kNone, bool>;
};

template <int TM>
struct Sm70 : Sm70Iterators<TM> {
  using ArchTag = cutlass::arch::Sm70;
  using Shape = GemmShape<TM, 128, 64>;
  using I = Sm70Iterators<TM>;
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
      Shape, typename I::IteratorA, typename I::SmemIteratorA, typename I::IteratorB, typename I::SmemIteratorB,
      IteratorScale, IteratorScale, float, RowMajor, Policy,
      cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 64>,
      cutlass::NumericArrayConverter<half_t, half_t, 8, kRound, Identity>, bool>;
};

}  // namespace dqt
