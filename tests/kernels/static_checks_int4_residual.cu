// Compile-time checks of the int4 residual kernels: every configuration's
// shared storage and opt-in against the int4 table for launched and
// unlaunched output operations alike (40 opt-ins in all), the main loop as
// the int4 main path's type for type, the broadcast epilogue argument by
// argument, the 16 output operations, the weight view and the parameter
// block's size. Nothing here runs; a wrong number fails the build.

#include <utility>

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adaptor.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast.h"

#include "tests/common/int4_gemm_configs.h"

namespace {

using cutlass::half_t;
using cutlass::MatrixShape;
using cutlass::gemm::GemmShape;
using cutlass::layout::RowMajor;
using Q = cutlass::uint4b_t;
namespace gk = cutlass::gemm::kernel;
namespace th = cutlass::epilogue::thread;
namespace etb = cutlass::epilogue::threadblock;
namespace ewp = cutlass::epilogue::warp;

template <typename A, typename B>
constexpr bool same = cutlass::platform::is_same<A, B>::value;

template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
using Op = th::LinearCombinationResidualBlock<half_t, float, float, half_t, 8, Act, Bin, Un>;

template <typename Arch, int TM, int Stages, typename OutputOp, typename Weight = Q>
using ResidualKernel =
    typename gk::DefaultGemmFpAIntBWithBroadcast<Weight, Arch, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                                 OutputOp, Stages>::GemmKernel;

template <typename Arch, int TM, int Stages>
using MainMma = typename gk::DefaultGemmFpAIntB<Arch, morwen::EpilogueOpNoBias, GemmShape<TM, 128, 64>,
                                                GemmShape<TM, 32, 64>, Stages, Q>::Mma;

// --- the broadcast epilogue as composed per generation --------------------------------

template <int TM>
using TensorOpThreadMap = etb::OutputTileOptimalThreadMap<etb::OutputTileShape<128, 8, 1, 1, 1>,
                                                          etb::OutputTileShape<1, TM / 8, 1, 1, TM / 8>, 128, 8, 16>;

template <int TM, typename WarpMma, typename InstructionShape, typename OutputOp>
using TensorOpBroadcast = etb::EpilogueWithBroadcast<
    GemmShape<TM, 128, 64>, WarpMma, 1,
    etb::PredicatedTileIterator<TensorOpThreadMap<TM>, half_t, false,
                                cutlass::layout::NoPermute, false>,
    etb::PredicatedTileIterator<TensorOpThreadMap<TM>, half_t, false,
                                cutlass::layout::NoPermute, false>,
    half_t,
    ewp::FragmentIteratorTensorOp<GemmShape<TM, 32, 64>, InstructionShape, float, cutlass::Array<float, 4, true>,
                                  RowMajor>,
    ewp::TileIteratorTensorOpMixed<GemmShape<TM, 32, 64>, InstructionShape, float, 32, 16, 8, 8>,
    etb::SharedLoadIteratorMixed<
        typename TensorOpThreadMap<TM>::CompactedThreadMap, float, 32, 16, 8, 8>,
    OutputOp, MatrixShape<0, 8>, 2, 0, true>;

template <int TM>
using VoltaThreadMap = etb::OutputTileOptimalThreadMap<etb::OutputTileShape<128, 4, 4, 1, 1>,
                                                       etb::OutputTileShape<1, 2, TM / 32, 1, TM / 16>, 128, 8, 16>;

template <int TM, typename WarpMma, typename OutputOp>
using VoltaBroadcast = etb::EpilogueWithBroadcast<
    GemmShape<TM, 128, 64>, WarpMma, 1,
    etb::PredicatedTileIterator<VoltaThreadMap<TM>, half_t, false, cutlass::layout::NoPermute, false>,
    etb::PredicatedTileIterator<VoltaThreadMap<TM>, half_t, false, cutlass::layout::NoPermute, false>, half_t,
    ewp::FragmentIteratorVoltaTensorOp<GemmShape<TM, 32, 64>, GemmShape<32, 32, 4>, float, RowMajor>,
    ewp::TileIteratorVoltaTensorOp<GemmShape<TM, 32, 64>, GemmShape<32, 32, 4>, float, RowMajor>,
    etb::SharedLoadIterator<typename VoltaThreadMap<TM>::CompactedThreadMap, float, 8>, OutputOp, MatrixShape<0, 2>,
    1, 0, true>;

template <typename Arch, int TM, typename WarpMma, typename OutputOp>
struct ExpectedEpilogue {
  using type = VoltaBroadcast<TM, WarpMma, OutputOp>;
};
template <int TM, typename WarpMma, typename OutputOp>
struct ExpectedEpilogue<cutlass::arch::Sm75, TM, WarpMma, OutputOp> {
  using type = TensorOpBroadcast<TM, WarpMma, GemmShape<16, 8, 8>, OutputOp>;
};
template <int TM, typename WarpMma, typename OutputOp>
struct ExpectedEpilogue<cutlass::arch::Sm80, TM, WarpMma, OutputOp> {
  using type = TensorOpBroadcast<TM, WarpMma, GemmShape<16, 8, 16>, OutputOp>;
};

// --- every configuration, launched and unlaunched operations ---------------------------
// The main loop is the int4 main path's (so its arguments are those the main
// path's checks spell out), the epilogue is composed from its warp operator
// and carries the instance's operation, the shared storage is the main
// loop's, the table's number, and opts in from 48 KiB.
template <typename Arch, int TM, int Stages, typename OutputOp, int Smem, bool OptIn>
constexpr bool residual_holds() {
  using K = ResidualKernel<Arch, TM, Stages, OutputOp>;
  using Adaptor = cutlass::gemm::device::GemmFpAIntBAdaptor<K>;
  using Main = MainMma<Arch, TM, Stages>;
  return same<typename K::Mma, Main> && same<typename K::Epilogue::WarpMmaOperator, typename Main::Operator> &&
         same<typename K::Epilogue, typename ExpectedEpilogue<Arch, TM, typename Main::Operator, OutputOp>::type> &&
         same<typename K::EpilogueOutputOp, OutputOp> && same<typename K::ElementB, Q> &&
         same<typename K::ThreadblockSwizzle, cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>> &&
         same<typename K::ArchTag, Arch> && sizeof(typename K::SharedStorage) == Smem &&
         sizeof(typename Main::SharedStorage) == Smem && sizeof(typename K::Epilogue::SharedStorage) <= Smem &&
         Adaptor::kSharedStorageSize == Smem && OptIn == (Smem >= Adaptor::kDefaultSharedMemoryLimit) &&
         Adaptor::kSliceRoundingUnit == 32 && sizeof(typename K::Params) == 488 && K::kThreadCount == 128;
}

template <int I>
constexpr bool row_holds() {
  using R = mwint4::Row<I>;
  constexpr mwint4::Config c = R::config;
  using A = typename R::Arch;
  return residual_holds<A, c.tm, c.stages, Op<th::Identity, cutlass::plus, th::Identity>, c.smem, c.opt_in>() &&
         residual_holds<A, c.tm, c.stages, Op<th::SiLu, cutlass::multiplies, th::ReLu>, c.smem, c.opt_in>() &&
         residual_holds<A, c.tm, c.stages, Op<th::ReLu, cutlass::plus, th::ReLu>, c.smem, c.opt_in>() &&
         residual_holds<A, c.tm, c.stages, Op<th::GELU, cutlass::multiplies, th::Identity>, c.smem, c.opt_in>();
}
template <std::size_t... I>
constexpr bool all_rows_hold(std::index_sequence<I...>) {
  return (row_holds<int(I)>() && ...);
}
static_assert(all_rows_hold(std::make_index_sequence<mwint4::kConfigCount>()),
              "int4 residual kernels per configuration");

// Eight launched operations per configuration: 40 launchers opt in (Sm80 TM
// 128 with 3 and 4 stages, TM 64 with 4; Volta TM 64 and 128), counted from
// the kernels' own storage against the adaptor's opt-in limit.
template <int I>
constexpr int opt_in_launchers_of_row() {
  using R = mwint4::Row<I>;
  using Adaptor = cutlass::gemm::device::GemmFpAIntBAdaptor<
      ResidualKernel<typename R::Arch, R::config.tm, R::config.stages, Op<th::Identity, cutlass::plus, th::Identity>>>;
  return Adaptor::kSharedStorageSize >= Adaptor::kDefaultSharedMemoryLimit ? 8 : 0;
}
template <std::size_t... I>
constexpr int opt_in_launchers(std::index_sequence<I...>) {
  return (opt_in_launchers_of_row<int(I)>() + ...);
}
static_assert(opt_in_launchers(std::make_index_sequence<mwint4::kConfigCount>()) == 40, "forty opt-in launchers");

// Every one of the sixteen operations over one configuration per generation
// (the composition does not depend on the operation otherwise).
template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
constexpr bool op_holds() {
  using O = Op<Act, Bin, Un>;
  return residual_holds<cutlass::arch::Sm80, 64, 4, O, 49408, true>() &&
         residual_holds<cutlass::arch::Sm75, 32, 2, O, 16640, false>() &&
         residual_holds<cutlass::arch::Sm70, 128, 2, O, 65792, true>() && O::kCount == 8 &&
         same<typename O::ActivationOp, Act<cutlass::Array<float, 8>>> &&
         same<typename O::BinaryOp, Bin<cutlass::Array<float, 8>>> &&
         same<typename O::UnaryOp, Un<cutlass::Array<float, 8>>>;
}
template <template <typename> class Act>
constexpr bool ops_of_activation() {
  return op_holds<Act, cutlass::plus, th::Identity>() && op_holds<Act, cutlass::plus, th::ReLu>() &&
         op_holds<Act, cutlass::multiplies, th::Identity>() && op_holds<Act, cutlass::multiplies, th::ReLu>();
}
static_assert(ops_of_activation<th::Identity>() && ops_of_activation<th::SiLu>() && ops_of_activation<th::ReLu>() &&
                  ops_of_activation<th::GELU>(),
              "the sixteen output operations");

// --- the weight view, and int8 beside int4 --------------------------------------------
// 4k rows of n / 4 columns on Turing and Ampere, whole 64-deep k tiles; k rows
// of n on Volta. The int8 kernels differ in the B operand only.
using IdOp = Op<th::Identity, cutlass::plus, th::Identity>;
static_assert(ResidualKernel<cutlass::arch::Sm80, 64, 3, IdOp>::kInterleave == 4 &&
                  ResidualKernel<cutlass::arch::Sm75, 64, 2, IdOp>::kInterleave == 4 &&
                  ResidualKernel<cutlass::arch::Sm70, 64, 2, IdOp>::kInterleave == 1 &&
                  ResidualKernel<cutlass::arch::Sm80, 64, 3, IdOp>::WeightView::kWholeKTiles &&
                  !ResidualKernel<cutlass::arch::Sm70, 64, 2, IdOp>::WeightView::kWholeKTiles &&
                  ResidualKernel<cutlass::arch::Sm80, 64, 3, IdOp, uint8_t>::kInterleave == 2,
              "weight views");

template <typename Arch, int TM, int Stages>
constexpr bool int8_differs_in_b_only() {
  using K4 = ResidualKernel<Arch, TM, Stages, IdOp>;
  using K8 = ResidualKernel<Arch, TM, Stages, IdOp, uint8_t>;
  using E4 = typename K4::Epilogue;
  using E8 = typename K8::Epilogue;
  return same<typename E4::OutputTileIterator, typename E8::OutputTileIterator> &&
         same<typename E4::AccumulatorFragmentIterator, typename E8::AccumulatorFragmentIterator> &&
         same<typename E4::WarpTileIterator, typename E8::WarpTileIterator> &&
         same<typename E4::SharedLoadIterator, typename E8::SharedLoadIterator> &&
         same<typename E4::Padding, typename E8::Padding> &&
         same<typename K4::Mma::IteratorA, typename K8::Mma::IteratorA> &&
         same<typename K4::Mma::IteratorScale, typename K8::Mma::IteratorScale> &&
         sizeof(typename K4::Params) == sizeof(typename K8::Params);
}
static_assert(int8_differs_in_b_only<cutlass::arch::Sm80, 128, 4>() &&
                  int8_differs_in_b_only<cutlass::arch::Sm75, 64, 2>() &&
                  int8_differs_in_b_only<cutlass::arch::Sm70, 32, 2>(),
              "int8 and int4 residual kernels share all but B");

}  // namespace
