// Compile-time checks of the int4 kernels: each configuration's shared
// storage against the configuration table (the kernel's, so the epilogue's
// share of the same bytes included), the main loops argument by argument,
// the warp operator's k-grouping, the access widths, the weight view and
// alignment constants, and the output operator of every tag. Nothing here
// runs; a wrong number fails the build.

#include <utility>

#include "cutlass/gemm/threadblock/threadblock_swizzle.h"

#include "cutlass_extensions/epilogue/thread/output_op_for_tag.h"
#include "cutlass_extensions/epilogue/threadblock/default_dq_epilogue.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adaptor.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

#include "tests/common/int4_gemm_configs.h"

namespace {

using cutlass::Array;
using cutlass::half_t;
using cutlass::MatrixShape;
using cutlass::gemm::GemmShape;
using cutlass::layout::ColumnMajor;
using cutlass::layout::PitchLinearShape;
using cutlass::layout::RowMajor;
using Q = cutlass::uint4b_t;
namespace tb = cutlass::transform::threadblock;
namespace gt = cutlass::gemm::threadblock;
namespace gk = cutlass::gemm::kernel;
namespace gw = cutlass::gemm::warp;
namespace th = cutlass::epilogue::thread;

template <typename A, typename B>
constexpr bool same = cutlass::platform::is_same<A, B>::value;

constexpr auto kRound = cutlass::FloatRoundStyle::round_to_nearest;
using Identity = cutlass::transform::thread::UnaryTransform::Identity;

template <typename Arch, int TM, int Stages, typename Weight = Q>
using MmaOf = typename gt::DefaultDqMma<Arch, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>, Stages,
                                        Weight>::ThreadblockMma;

template <typename Arch, int TM, int Stages, typename Tag, typename Weight = Q>
using KernelOf =
    typename gk::DefaultGemmFpAIntB<Arch, Tag, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>, Stages,
                                    Weight>::GemmKernel;

// --- the configuration table ------------------------------------------------------
// Every row: the main loop's storage is the table's number, the kernel's
// (main loop and epilogue in one union) is the same, so the epilogue fits
// in the main loop's bytes; the opt-in flag is the adaptor's, whose
// limit is the 48 KiB that a kernel gets without opting in.
template <int I>
constexpr bool row_holds() {
  using R = mwint4::Row<I>;
  constexpr mwint4::Config c = R::config;
  using Mma = MmaOf<typename R::Arch, c.tm, c.stages>;
  using Plain = KernelOf<typename R::Arch, c.tm, c.stages, morwen::EpilogueOpNoBias>;
  using Gelu = KernelOf<typename R::Arch, c.tm, c.stages, morwen::EpilogueOpBiasMwGelu>;
  return sizeof(typename Mma::SharedStorage) == c.smem && sizeof(typename Plain::SharedStorage) == c.smem &&
         sizeof(typename Gelu::SharedStorage) == c.smem &&
         sizeof(typename Plain::Epilogue::SharedStorage) <= sizeof(typename Mma::SharedStorage) &&
         sizeof(typename Gelu::Epilogue::SharedStorage) <= sizeof(typename Mma::SharedStorage) &&
         cutlass::gemm::device::GemmFpAIntBAdaptor<Plain>::kSharedStorageSize == c.smem &&
         c.opt_in == (cutlass::gemm::device::GemmFpAIntBAdaptor<Plain>::kSharedStorageSize >=
                      cutlass::gemm::device::GemmFpAIntBAdaptor<Plain>::kDefaultSharedMemoryLimit);
}
template <std::size_t... I>
constexpr bool all_rows_hold(std::index_sequence<I...>) {
  return (row_holds<int(I)>() && ...);
}
static_assert(mwint4::kConfigCount == 15, "fifteen configurations");
static_assert(cutlass::gemm::device::GemmFpAIntBAdaptor<
                  KernelOf<cutlass::arch::Sm80, 32, 2, morwen::EpilogueOpNoBias>>::kDefaultSharedMemoryLimit == 49152,
              "opt-in from 48 KiB");
static_assert(all_rows_hold(std::make_index_sequence<mwint4::kConfigCount>()),
              "int4 shared storage per configuration");

// The regions, in order: A stages, 4-bit (Turing, Ampere) or fp16 (Volta) B
// stages, one scale row.
template <typename Mma, int TM, int Stages, int BStageBytes>
constexpr bool regions() {
  using S = typename Mma::SharedStorage;
  return sizeof(S::operand_A) == Stages * TM * 64 * 2 && sizeof(S::operand_B) == Stages * BStageBytes &&
         sizeof(S::operand_scale) == 256;
}
static_assert(regions<MmaOf<cutlass::arch::Sm75, 64, 2>, 64, 2, 4096>(), "Sm75 regions");
static_assert(regions<MmaOf<cutlass::arch::Sm80, 128, 3>, 128, 3, 4096>(), "Sm80 regions");
static_assert(regions<MmaOf<cutlass::arch::Sm70, 32, 2>, 32, 2, 16384>(), "Sm70 regions");

// --- main loops, argument by argument ----------------------------------------------
using ScaleIterator = tb::PredicatedTileIterator<
    MatrixShape<1, 128>, half_t, RowMajor, 0,
    cutlass::transform::PitchLinearStripminedThreadMap<PitchLinearShape<128, 1>, 16, 8>, 8, false>;

template <int TM>
using ThreadMapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TM>, 128,
                                                                     PitchLinearShape<8, 4>, 8>;
using ThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<256, 32>, 128,
                                                                     PitchLinearShape<8, 4>, 32>;
using SmemThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 128>, 128,
                                                                         PitchLinearShape<2, 16>, 32>;
using SmemLayoutA = cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>;
using SmemLayoutB = cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<4, 64>;

template <int TM, int K>
using WarpMma = gw::MmaTensorOpComputeBWithF16<
    GemmShape<TM, 32, 64>, half_t, SmemLayoutA, Q, SmemLayoutB, float, RowMajor,
    gw::MmaTensorOpPolicy<cutlass::arch::Mma<GemmShape<16, 8, K>, 32, half_t, RowMajor, half_t, ColumnMajor, float,
                                             RowMajor, cutlass::arch::OpMultiplyAdd>,
                          MatrixShape<1, 1>>,
    GemmShape<16, 8, 32>, 1, false, bool>;

template <int TM>
using Sm75Mma = gt::DqMmaPipelined<
    GemmShape<TM, 128, 64>,
    tb::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA<TM>, 8, false>,
    tb::RegularTileIterator<MatrixShape<TM, 64>, half_t, SmemLayoutA, 0, ThreadMapA<TM>, 16>,
    tb::PredicatedTileIterator<MatrixShape<256, 32>, Q, ColumnMajor, 0, ThreadMapB, 32, false>,
    tb::RegularTileIterator<MatrixShape<64, 128>, Q, SmemLayoutB, 1, SmemThreadMapB, 16>, ScaleIterator,
    ScaleIterator, float, RowMajor, gt::MmaPolicy<WarpMma<TM, 8>, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>,
    cutlass::NumericArrayConverter<Q, Q, 64, kRound, Identity>,
    cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, Q, 32>, bool>;

template <int TM, int Stages>
using Sm80Mma = gt::DqMmaMultistage<
    GemmShape<TM, 128, 64>,
    tb::PredicatedTileAccessIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA<TM>, Array<half_t, 8, false>,
                                     false>,
    tb::RegularTileAccessIterator<MatrixShape<TM, 64>, half_t, SmemLayoutA, 0, ThreadMapA<TM>, 16>,
    cutlass::arch::CacheOperation::Global,
    tb::PredicatedTileAccessIterator<MatrixShape<256, 32>, Q, ColumnMajor, 0, ThreadMapB, Array<Q, 32, false>, false>,
    tb::RegularTileAccessIterator<MatrixShape<64, 128>, Q, SmemLayoutB, 1, SmemThreadMapB, 16>,
    cutlass::arch::CacheOperation::Global, ScaleIterator, ScaleIterator, float, RowMajor,
    gt::MmaPolicy<WarpMma<TM, 16>, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>, Stages,
    cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, Q, 32>, cutlass::gemm::SharedMemoryClearOption::kNone,
    bool>;

template <int TM>
using VoltaThreadMapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TM>, 128,
                                                                          PitchLinearShape<4, 8>, 8>;
using VoltaThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 64>, 128,
                                                                          PitchLinearShape<8, 4>, 8>;
using VoltaSmemLayoutA = cutlass::layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>;
using VoltaSmemLayoutB = cutlass::layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>;
template <int TM>
using VoltaWarpMma = gw::MmaVoltaTensorOp<
    GemmShape<TM, 32, 64>, half_t, VoltaSmemLayoutA, half_t, VoltaSmemLayoutB, float, RowMajor,
    gw::MmaTensorOpPolicy<cutlass::arch::Mma<GemmShape<16, 16, 4>, 32, half_t, RowMajor, half_t, RowMajor, float,
                                             RowMajor, cutlass::arch::OpMultiplyAdd>,
                          MatrixShape<1, 1>>,
    bool>;
template <int TM>
using Sm70Mma = gt::DqMmaPipelined<
    GemmShape<TM, 128, 64>,
    tb::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, VoltaThreadMapA<TM>, 8, false>,
    tb::RegularTileIterator<MatrixShape<TM, 64>, half_t, VoltaSmemLayoutA, 0, VoltaThreadMapA<TM>, 16>,
    tb::PredicatedTileIterator<MatrixShape<64, 128>, Q, RowMajor, 0, VoltaThreadMapB, 8, false>,
    tb::RegularTileIterator<MatrixShape<64, 128>, half_t, VoltaSmemLayoutB, 0, VoltaThreadMapB, 16>, ScaleIterator,
    ScaleIterator, float, RowMajor, gt::MmaPolicy<VoltaWarpMma<TM>, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>,
    cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, Q, 64>,
    cutlass::NumericArrayConverter<half_t, half_t, 8, kRound, Identity>, bool>;

template <int TM>
constexpr bool main_loops_match() {
  return same<MmaOf<cutlass::arch::Sm75, TM, 2>, Sm75Mma<TM>> &&
         same<MmaOf<cutlass::arch::Sm80, TM, 2>, Sm80Mma<TM, 2>> &&
         same<MmaOf<cutlass::arch::Sm80, TM, 3>, Sm80Mma<TM, 3>> &&
         same<MmaOf<cutlass::arch::Sm80, TM, 4>, Sm80Mma<TM, 4>> && same<MmaOf<cutlass::arch::Sm70, TM, 2>, Sm70Mma<TM>>;
}
static_assert(main_loops_match<32>() && main_loops_match<64>() && main_loops_match<128>(), "int4 main loops");

// --- warp operator: 32-deep B loads of one word per lane and column block --------
template <typename Mma, int TM, int StepsPerLoad>
constexpr bool warp_grouping() {
  using W = typename Mma::Operator;
  using Base = typename Mma::Base;
  using Dequant = gw::DequantizeScaleB<W>;
  return same<typename W::FragmentB, Array<Q, 32>> && same<typename W::TransformedFragmentB, Array<half_t, 32>> &&
         sizeof(typename W::FragmentB) == 16 && W::kExpansionFactor == StepsPerLoad &&
         // a 64-deep warp tile: two B loads of 32 k, each feeding StepsPerLoad instructions
         Base::kWarpGemmIterationsForB == 2 && Base::kWarpGemmIterations == 2 * StepsPerLoad &&
         Base::kNumKIterationsPerWarpBLoad == StepsPerLoad &&
         // per column block: 8 converted values, StepsPerLoad instruction operands
         Dequant::kBlockElements == 8 && W::kMmaBElements * StepsPerLoad == 8 && W::MmaIterations::kColumn == 4 &&
         W::FragmentC::kElements == TM && Base::WarpCount::kM == 1 && Base::WarpCount::kN == 4;
}
static_assert(warp_grouping<MmaOf<cutlass::arch::Sm75, 32, 2>, 32, 4>() &&
                  warp_grouping<MmaOf<cutlass::arch::Sm75, 128, 2>, 128, 4>(),
              "Turing: four 16 x 8 x 8 steps per B load");
static_assert(warp_grouping<MmaOf<cutlass::arch::Sm80, 32, 4>, 32, 2>() &&
                  warp_grouping<MmaOf<cutlass::arch::Sm80, 64, 3>, 64, 2>(),
              "Ampere: two 16 x 8 x 16 steps per B load");
static_assert(MmaOf<cutlass::arch::Sm70, 64, 2>::Base::kWarpGemmIterations == 16 &&
                  same<MmaOf<cutlass::arch::Sm70, 64, 2>::Operator::ElementB, half_t>,
              "Volta: fp16 B in shared memory, 16 k-steps of 4");

// --- access widths -------------------------------------------------------------------
template <typename It>
constexpr int access_bytes() {
  return It::ThreadMap::kElementsPerAccess * cutlass::sizeof_bits<typename It::Element>::value / 8;
}
template <int TM>
constexpr bool widths() {
  using T = MmaOf<cutlass::arch::Sm75, TM, 2>;
  using A = MmaOf<cutlass::arch::Sm80, TM, 3>;
  using V = MmaOf<cutlass::arch::Sm70, TM, 2>;
  return access_bytes<typename T::IteratorB>() == 16 && access_bytes<typename A::IteratorB>() == 16 &&
         access_bytes<typename V::IteratorB>() == 4 && access_bytes<typename T::SmemIteratorB>() == 16 &&
         access_bytes<typename V::SmemIteratorB>() == 16 && T::IteratorB::ThreadMap::Iterations::kCount == 2 &&
         A::IteratorB::ThreadMap::Iterations::kCount == 2 && T::SmemIteratorB::ThreadMap::Iterations::kCount == 2 &&
         V::IteratorB::ThreadMap::Iterations::kCount == 8 && T::IteratorB::Fragment::kElements == 64 &&
         V::IteratorB::Fragment::kElements == 64 && A::Detail::kSrcBytesB == 16 && A::Detail::kSrcBytesA == 16;
}
static_assert(widths<32>() && widths<64>() && widths<128>(), "int4 access widths");

// --- weight view, alignment and slice rounding ------------------------------------------
template <typename Kernel, int Interleave, bool WholeTiles, int AlignB, int Rounding>
constexpr bool view() {
  using V = typename Kernel::WeightView;
  return Kernel::kInterleave == Interleave && V::kWholeKTiles == WholeTiles &&
         gk::MixedGemmWeightAlignment<typename Kernel::ArchTag, typename Kernel::ElementB>::kElements == AlignB &&
         cutlass::gemm::device::GemmFpAIntBAdaptor<Kernel>::kSliceRoundingUnit == Rounding;
}
static_assert(view<KernelOf<cutlass::arch::Sm75, 32, 2, morwen::EpilogueOpNoBias>, 4, true, 32, 32>() &&
                  view<KernelOf<cutlass::arch::Sm80, 64, 4, morwen::EpilogueOpBias>, 4, true, 32, 32>() &&
                  view<KernelOf<cutlass::arch::Sm70, 128, 2, morwen::EpilogueOpNoBias>, 1, false, 8, 32>(),
              "int4: 4k x n/4 view on Turing and Ampere, row-major on Volta; slices in 32s");
static_assert(view<KernelOf<cutlass::arch::Sm80, 64, 4, morwen::EpilogueOpBias, uint8_t>, 2, true, 16, 16>() &&
                  view<KernelOf<cutlass::arch::Sm70, 32, 2, morwen::EpilogueOpBias, uint8_t>, 1, false, 8, 16>(),
              "int8 unchanged: 2k x n/2 view, slices in 16s");
static_assert(gk::MixedGemmWeightView<cutlass::arch::Sm80, Q>::leading_dimension(4096, 1 << 29) == (int64_t(1) << 31),
              "4k in 64 bits");

// --- output operators and epilogues: the int8 mapping, shared ------------------------------
template <typename Tag>
using OpOf = typename th::OutputOpForTag<half_t, 8, float, Tag>::Op;

template <typename Arch, int TM, int Stages, typename Tag>
constexpr bool epilogue_of_tag() {
  using K4 = KernelOf<Arch, TM, Stages, Tag>;
  using K8 = KernelOf<Arch, TM, Stages, Tag, uint8_t>;
  return same<typename K4::EpilogueOutputOp, OpOf<Tag>> && same<typename K4::EpilogueOutputOp,
                                                                typename K8::EpilogueOutputOp> &&
         same<typename K4::Epilogue, typename cutlass::epilogue::threadblock::DefaultDqEpilogue<
                                         Arch, GemmShape<TM, 128, 64>, typename K4::Mma::Operator, OpOf<Tag>,
                                         8>::Epilogue> &&
         // the same output tiles, staging and thread maps as int8
         same<typename K4::Epilogue::OutputTileIterator, typename K8::Epilogue::OutputTileIterator> &&
         same<typename K4::Epilogue::SharedLoadIterator, typename K8::Epilogue::SharedLoadIterator> &&
         same<typename K4::ThreadblockSwizzle, cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>> &&
         K4::kSplitKSerial && K4::kThreadCount == 128;
}
template <typename Tag>
constexpr bool every_generation() {
  return epilogue_of_tag<cutlass::arch::Sm70, 64, 2, Tag>() && epilogue_of_tag<cutlass::arch::Sm75, 32, 2, Tag>() &&
         epilogue_of_tag<cutlass::arch::Sm80, 128, 4, Tag>();
}
// The operation of each tag spelled out (not taken from OutputOpForTag, so
// that a tag mapped to another operation fails here): ScaleType Default
// (alpha acc + beta source, beta 0 reads nothing) for the plain GEMM,
// NoBetaScaling (the source added unscaled) for the bias tags, 8 fp16
// outputs from fp32, round to nearest; GELU and SiLU heavy.
template <typename Tag, typename Op>
constexpr bool int4_op_is() {
  return same<typename KernelOf<cutlass::arch::Sm70, 64, 2, Tag>::EpilogueOutputOp, Op> &&
         same<typename KernelOf<cutlass::arch::Sm75, 32, 2, Tag>::EpilogueOutputOp, Op> &&
         same<typename KernelOf<cutlass::arch::Sm80, 128, 4, Tag>::EpilogueOutputOp, Op>;
}
static_assert(int4_op_is<morwen::EpilogueOpNoBias,
                         th::LinearCombination<half_t, 8, float, float, th::ScaleType::Default, kRound>>(),
              "int4 no bias operation");
static_assert(int4_op_is<morwen::EpilogueOpBias,
                         th::LinearCombination<half_t, 8, float, float, th::ScaleType::NoBetaScaling, kRound>>(),
              "int4 bias operation");
static_assert(int4_op_is<morwen::EpilogueOpBiasReLU,
                         th::LinearCombinationRelu<half_t, 8, float, float, th::ScaleType::NoBetaScaling, kRound>>(),
              "int4 relu operation");
static_assert(int4_op_is<morwen::EpilogueOpBiasMwGelu,
                         th::LinearCombinationGeneric<th::GELU_taylor_fixed, half_t, 8, float, float,
                                                      th::ScaleType::NoBetaScaling, kRound, true>>(),
              "int4 gelu operation");
static_assert(int4_op_is<morwen::EpilogueOpBiasSilu,
                         th::LinearCombinationGeneric<th::SiLu, half_t, 8, float, float,
                                                      th::ScaleType::NoBetaScaling, kRound, true>>(),
              "int4 silu operation");

static_assert(every_generation<morwen::EpilogueOpNoBias>(), "no bias");
static_assert(every_generation<morwen::EpilogueOpBias>(), "bias");
static_assert(every_generation<morwen::EpilogueOpBiasReLU>(), "relu");
static_assert(every_generation<morwen::EpilogueOpBiasMwGelu>(), "gelu");
static_assert(every_generation<morwen::EpilogueOpBiasSilu>(), "silu");
static_assert(!KernelOf<cutlass::arch::Sm80, 32, 2, morwen::EpilogueOpNoBias>::kReadsSource &&
                  KernelOf<cutlass::arch::Sm80, 32, 2, morwen::EpilogueOpBiasSilu>::kReadsSource,
              "only the bias operators read the source");

}  // namespace
