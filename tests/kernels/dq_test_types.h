#pragma once

// The main-loop, warp-operator and policy types of the int8 instances, per
// generation, taken from the production builder (DefaultDqMma in
// default_dq_mma.h) so that what the tests check is what the kernels use.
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

/// The main-loop, warp-operator and policy types of one generation, read
/// from the production builder (DefaultDqMma) like the iterators.
template <typename ArchTag_, int TM, int Stages, typename InstructionShape_>
struct MainLoopOf : IteratorsOf<DqMmaOf<ArchTag_, TM, Stages>> {
  using ArchTag = ArchTag_;
  using Shape = GemmShape<TM, 128, 64>;
  using InstructionShape = InstructionShape_;
  using Builder = DqMmaOf<ArchTag_, TM, Stages>;
  using WarpMma = typename Builder::WarpMma;
  using Policy = typename Builder::Policy;
  using Mma = typename Builder::ThreadblockMma;
  static_assert(cutlass::platform::is_same<typename WarpMma::Policy::Operator::Shape, InstructionShape>::value,
                "the generation's instruction");
};

template <int TM>
struct Sm75 : MainLoopOf<cutlass::arch::Sm75, TM, 2, GemmShape<16, 8, 8>> {};

template <int TM, int Stages>
struct Sm80 : MainLoopOf<cutlass::arch::Sm80, TM, Stages, GemmShape<16, 8, 16>> {};

template <int TM>
struct Sm70 : MainLoopOf<cutlass::arch::Sm70, TM, 2, GemmShape<16, 16, 4>> {};

}  // namespace dqt
