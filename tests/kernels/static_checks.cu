// Compile-time checks of the int8 building blocks: shared-storage sizes,
// fragment types and iteration counts, the epilogue types per generation and
// the access widths. Nothing here runs; a wrong number fails the build.

#include "dq_test_types.h"

#include "cutlass/epilogue/thread/linear_combination_residual_block.h"

#include "cutlass_extensions/epilogue/threadblock/default_dq_epilogue.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"

namespace dqt {
namespace {

template <typename A, typename B>
constexpr bool same = cutlass::platform::is_same<A, B>::value;

// --- shared storage of the main loops --------------------------------------
// 2 x (TM x 64 fp16 + 64 x 128 B elements) + 128 fp16 scales.
static_assert(sizeof(Sm70<32>::Mma::SharedStorage) == 41216, "Sm70 TM32");
static_assert(sizeof(Sm70<64>::Mma::SharedStorage) == 49408, "Sm70 TM64");
static_assert(sizeof(Sm70<128>::Mma::SharedStorage) == 65792, "Sm70 TM128");
static_assert(sizeof(Sm75<32>::Mma::SharedStorage) == 24832, "Sm75 TM32");
static_assert(sizeof(Sm75<64>::Mma::SharedStorage) == 33024, "Sm75 TM64");
static_assert(sizeof(Sm75<128>::Mma::SharedStorage) == 49408, "Sm75 TM128");
// Stages x (TM x 128 + 8192) + 256.
static_assert(sizeof(Sm80<32, 2>::Mma::SharedStorage) == 24832, "Sm80 TM32 S2");
static_assert(sizeof(Sm80<32, 3>::Mma::SharedStorage) == 37120, "Sm80 TM32 S3");
static_assert(sizeof(Sm80<32, 4>::Mma::SharedStorage) == 49408, "Sm80 TM32 S4");
static_assert(sizeof(Sm80<64, 2>::Mma::SharedStorage) == 33024, "Sm80 TM64 S2");
static_assert(sizeof(Sm80<64, 3>::Mma::SharedStorage) == 49408, "Sm80 TM64 S3");
static_assert(sizeof(Sm80<64, 4>::Mma::SharedStorage) == 65792, "Sm80 TM64 S4");
static_assert(sizeof(Sm80<128, 2>::Mma::SharedStorage) == 49408, "Sm80 TM128 S2");
static_assert(sizeof(Sm80<128, 3>::Mma::SharedStorage) == 73984, "Sm80 TM128 S3");
static_assert(sizeof(Sm80<128, 4>::Mma::SharedStorage) == 98560, "Sm80 TM128 S4");

// The regions, in order, back to back.
template <typename Mma, int TM, int Stages, int BBytes>
constexpr bool regions_back_to_back() {
  using S = typename Mma::SharedStorage;
  return sizeof(S::operand_A) == Stages * TM * 64 * 2 && sizeof(S::operand_B) == Stages * 64 * 128 * BBytes &&
         sizeof(S::operand_scale) == 256;
}
static_assert(regions_back_to_back<Sm70<64>::Mma, 64, 2, 2>(), "Sm70 regions");
static_assert(regions_back_to_back<Sm75<64>::Mma, 64, 2, 1>(), "Sm75 regions");
static_assert(regions_back_to_back<Sm80<128, 3>::Mma, 128, 3, 1>(), "Sm80 regions");
static_assert(same<Sm75<32>::Mma::Operator::ElementB, uint8_t> && same<Sm70<32>::Mma::Operator::ElementB, half_t>,
              "B is int8 in Turing/Ampere shared memory and fp16 in Volta's");

// --- warp operator ----------------------------------------------------------
template <typename Gen, int TM, int StepsPerGroup, int FragA>
constexpr bool warp_contract() {
  using W = typename Gen::WarpMma;
  using Base = typename Gen::Mma::Base;
  return same<typename W::FragmentB, cutlass::Array<uint8_t, 16>> &&
         same<typename W::TransformedFragmentB, cutlass::Array<half_t, 16>> &&
         W::FragmentA::kElements == FragA && W::FragmentC::kElements == TM &&
         same<typename W::FragmentC, cutlass::Array<float, TM>> && W::kExpansionFactor == StepsPerGroup &&
         // 64-deep warp tile: 4 k-groups of 16.
         Base::kWarpGemmIterationsForB == 4 && Base::kWarpGemmIterations == 4 * StepsPerGroup &&
         Base::kNumKIterationsPerWarpBLoad == StepsPerGroup &&
         // instructions per k-group: (TM / 16) row blocks x 4 column blocks x steps
         W::MmaIterations::kRow * W::MmaIterations::kColumn * StepsPerGroup == (TM / 16) * 4 * StepsPerGroup &&
         W::MmaIterations::kColumn == 4 && W::kMmaBElements * StepsPerGroup == 4 &&
         Base::WarpCount::kM == 1 && Base::WarpCount::kN == 4 && Base::WarpCount::kK == 1;
}
static_assert(warp_contract<Sm75<32>, 32, 2, 8>(), "Sm75 TM32 warp");
static_assert(warp_contract<Sm75<64>, 64, 2, 16>(), "Sm75 TM64 warp");
static_assert(warp_contract<Sm75<128>, 128, 2, 32>(), "Sm75 TM128 warp");
static_assert(warp_contract<Sm80<32, 2>, 32, 1, 16>(), "Sm80 TM32 warp");
static_assert(warp_contract<Sm80<64, 3>, 64, 1, 32>(), "Sm80 TM64 warp");
static_assert(warp_contract<Sm80<128, 4>, 128, 1, 64>(), "Sm80 TM128 warp");
static_assert(same<Sm75<32>::WarpMma::ArchTag, cutlass::arch::Sm75> && same<Sm80<32, 2>::WarpMma::ArchTag,
                                                                              cutlass::arch::Sm80>,
              "instruction generation");
// Volta: 16 k-steps of 4, 8 fp16 B values per lane and step.
static_assert(Sm70<32>::Mma::Base::kWarpGemmIterations == 16 && Sm70<32>::WarpMma::FragmentB::kElements == 8 &&
                  Sm70<128>::WarpMma::FragmentC::kElements == 128,
              "Volta warp");

// The same warp operator with 4-bit weights (two per byte, 32 k per B load):
// the templates take the weight type and the B load depth as parameters.
template <typename InstructionShape>
using WarpMmaInt4 = cutlass::gemm::warp::MmaTensorOpComputeBWithF16<
    GemmShape<64, 32, 64>, half_t, SmemLayoutA, cutlass::uint4b_t,
    cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<4, 64>, float, RowMajor,
    cutlass::gemm::warp::MmaTensorOpPolicy<cutlass::arch::Mma<InstructionShape, 32, half_t, RowMajor, half_t,
                                                              ColumnMajor, float, RowMajor,
                                                              cutlass::arch::OpMultiplyAdd>,
                                           MatrixShape<1, 1>>,
    GemmShape<16, 8, 32>, 1, false, bool>;
static_assert(same<WarpMmaInt4<GemmShape<16, 8, 16>>::FragmentB, cutlass::Array<cutlass::uint4b_t, 32>> &&
                  same<WarpMmaInt4<GemmShape<16, 8, 16>>::TransformedFragmentB, cutlass::Array<half_t, 32>> &&
                  WarpMmaInt4<GemmShape<16, 8, 16>>::kExpansionFactor == 2 &&
                  WarpMmaInt4<GemmShape<16, 8, 8>>::kExpansionFactor == 4 &&
                  cutlass::gemm::warp::DequantizeScaleB<WarpMmaInt4<GemmShape<16, 8, 8>>>::kBlockElements == 8,
              "int4 form of the warp operator");

// --- global and shared access widths -----------------------------------------
template <typename It>
constexpr int access_bytes() {
  return It::ThreadMap::kElementsPerAccess * cutlass::sizeof_bits<typename It::Element>::value / 8;
}
template <int TM>
constexpr bool widths() {
  return access_bytes<typename Sm75<TM>::IteratorA>() == 16 && access_bytes<typename Sm80<TM, 3>::IteratorA>() == 16 &&
         access_bytes<typename Sm70<TM>::IteratorA>() == 16 && access_bytes<typename Sm75<TM>::IteratorB>() == 16 &&
         access_bytes<typename Sm80<TM, 3>::IteratorB>() == 16 && access_bytes<typename Sm70<TM>::IteratorB>() == 8 &&
         access_bytes<IteratorScale>() == 16 &&
         // per-thread accesses of a k tile: A TM/16, B 4 (8 on Volta)
         Sm75<TM>::IteratorA::ThreadMap::Iterations::kCount == TM / 16 &&
         Sm80<TM, 3>::IteratorA::ThreadMap::Iterations::kCount == TM / 16 &&
         Sm70<TM>::IteratorA::ThreadMap::Iterations::kCount == TM / 16 &&
         Sm75<TM>::IteratorB::ThreadMap::Iterations::kCount == 4 &&
         Sm80<TM, 3>::IteratorB::ThreadMap::Iterations::kCount == 4 &&
         Sm70<TM>::IteratorB::ThreadMap::Iterations::kCount == 8 &&
         Sm75<TM>::IteratorB::Fragment::kElements == 64 && Sm70<TM>::IteratorB::Fragment::kElements == 64;
}
static_assert(widths<32>() && widths<64>() && widths<128>(), "access widths");
static_assert(Sm80<64, 3>::Mma::Detail::kSrcBytesA == 16 && Sm80<64, 3>::Mma::Detail::kSrcBytesB == 16,
              "16-byte cp.async");
// The matched B thread maps: global (view column, 16 rows) and shared (GEMM
// column, 16 k) accesses of one thread are the same 16 bytes.
static_assert(Sm80<32, 2>::SmemIteratorB::ThreadMap::Iterations::kCount == 4 &&
                  Sm80<32, 2>::SmemIteratorB::ThreadMap::kElementsPerAccess == 16,
              "shared B copies");
static_assert(IteratorScale::ThreadMap::kThreads == 16 && IteratorScale::Fragment::kElements == 8, "scale row");

// --- converter interface -------------------------------------------------------
using Conv16 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>;
static_assert(same<Conv16::source_type, cutlass::Array<uint8_t, 16>> &&
                  same<Conv16::result_type, cutlass::Array<half_t, 16>>,
              "converter interface");
using Core = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 4>;
static_assert(Core::start_byte_for_fp16 == 0x64646464u && Core::mask_for_elt_01 == 0x5250u &&
                  Core::mask_for_elt_23 == 0x5351u && Core::I8s_TO_F16s_MAGIC_NUM == 0x64806480u,
              "converter constants");

using U4 = cutlass::integer_subbyte<4, false>;
using Conv4x32 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, U4, 32>;
static_assert(same<Conv4x32::source_type, cutlass::Array<U4, 32>> &&
                  same<Conv4x32::result_type, cutlass::Array<half_t, 32>> &&
                  sizeof(Conv4x32::source_type) == 16 && sizeof(Conv4x32::result_type) == 64,
              "int4 converter interface: 32 weights in 16 bytes, 64 fp16 bytes out");
using Core4 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, U4, 8>;
static_assert(Core4::immLut == 0xeau && Core4::BOTTOM_MASK == 0x000f000fu && Core4::TOP_MASK == 0x00f000f0u &&
                  Core4::I4s_TO_F16s_MAGIC_NUM == 0x64006400u && Core4::FP16_TOP_MAGIC_NUM == 0x64086408u &&
                  Core4::ONE_SIXTEENTH == 0x2c002c00u && Core4::NEG_72 == 0xd480d480u,
              "int4 converter constants");
static_assert(sizeof(cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, U4, 64>::source_type) == 32,
              "int4 converter, 64 weights");

// Weight alignment in elements: the width of one B access in bytes under the
// byte test, for both weight types (int4: 16 bytes = 32 weights, Volta 4 bytes).
namespace gk = cutlass::gemm::kernel;
static_assert(gk::MixedGemmWeightAlignment<cutlass::arch::Sm75, uint8_t>::kElements == 16 &&
                  gk::MixedGemmWeightAlignment<cutlass::arch::Sm80, uint8_t>::kElements == 16 &&
                  gk::MixedGemmWeightAlignment<cutlass::arch::Sm70, uint8_t>::kElements == 8,
              "int8 weight alignment");
static_assert(gk::MixedGemmWeightAlignment<cutlass::arch::Sm75, U4>::kElements == 32 &&
                  gk::MixedGemmWeightAlignment<cutlass::arch::Sm80, U4>::kElements == 32 &&
                  gk::MixedGemmWeightAlignment<cutlass::arch::Sm70, U4>::kElements == 8,
              "int4 weight alignment");

// --- output operators --------------------------------------------------------------
namespace th = cutlass::epilogue::thread;
template <typename Tag>
using OpOf = typename th::OutputOpForTag<half_t, 8, float, Tag>::Op;
static_assert(same<OpOf<morwen::EpilogueOpNoBias>,
                   th::LinearCombination<half_t, 8, float, float, th::ScaleType::Default, kRound>>,
              "no bias");
static_assert(same<OpOf<morwen::EpilogueOpBias>,
                   th::LinearCombination<half_t, 8, float, float, th::ScaleType::NoBetaScaling, kRound>>,
              "bias");
static_assert(same<OpOf<morwen::EpilogueOpBiasReLU>,
                   th::LinearCombinationRelu<half_t, 8, float, float, th::ScaleType::NoBetaScaling, kRound>>,
              "relu");
static_assert(same<OpOf<morwen::EpilogueOpBiasMwGelu>,
                   th::LinearCombinationGeneric<th::GELU_taylor_fixed, half_t, 8, float, float,
                                                th::ScaleType::NoBetaScaling, kRound, true>>,
              "gelu");
static_assert(same<OpOf<morwen::EpilogueOpBiasSilu>,
                   th::LinearCombinationGeneric<th::SiLu, half_t, 8, float, float, th::ScaleType::NoBetaScaling,
                                                kRound, true>>,
              "silu");

// --- threadblock epilogue, argument by argument -----------------------------------
namespace etb = cutlass::epilogue::threadblock;
namespace ewp = cutlass::epilogue::warp;

template <int TM, typename WarpMma, typename InstructionShape, typename OutputOp, int Unroll>
using TensorOpEpilogue = etb::Epilogue<
    GemmShape<TM, 128, 64>, WarpMma, 1,
    etb::PredicatedTileIterator<
        etb::OutputTileOptimalThreadMap<etb::OutputTileShape<128, 8, 1, 1, 1>,
                                        etb::OutputTileShape<1, TM / 8, 1, 1, TM / 8>, 128, 8, 16>,
        half_t, false, cutlass::layout::NoPermute, false>,
    ewp::FragmentIteratorTensorOp<GemmShape<TM, 32, 64>, InstructionShape, float, cutlass::Array<float, 4, true>,
                                  RowMajor>,
    ewp::TileIteratorTensorOpMixed<GemmShape<TM, 32, 64>, InstructionShape, float, 32, 16, 8, 8>,
    etb::SharedLoadIteratorMixed<
        typename etb::OutputTileOptimalThreadMap<etb::OutputTileShape<128, 8, 1, 1, 1>,
                                                 etb::OutputTileShape<1, TM / 8, 1, 1, TM / 8>, 128, 8,
                                                 16>::CompactedThreadMap,
        float, 32, 16, 8, 8>,
    OutputOp, MatrixShape<0, 8>, 2, Unroll>;

template <int TM>
struct VoltaCount;
template <>
struct VoltaCount<32> {
  using Type = etb::OutputTileShape<1, 2, 1, 1, 2>;
};
template <>
struct VoltaCount<64> {
  using Type = etb::OutputTileShape<1, 2, 2, 1, 4>;
};
template <>
struct VoltaCount<128> {
  using Type = etb::OutputTileShape<1, 2, 4, 1, 8>;
};

template <int TM, typename OutputOp, int Unroll>
using VoltaEpilogue = etb::Epilogue<
    GemmShape<TM, 128, 64>, typename Sm70<TM>::WarpMma, 1,
    etb::PredicatedTileIterator<etb::OutputTileOptimalThreadMap<etb::OutputTileShape<128, 4, 4, 1, 1>,
                                                                typename VoltaCount<TM>::Type, 128, 8, 16>,
                                half_t, false, cutlass::layout::NoPermute, false>,
    ewp::FragmentIteratorVoltaTensorOp<GemmShape<TM, 32, 64>, GemmShape<32, 32, 4>, float, RowMajor>,
    ewp::TileIteratorVoltaTensorOp<GemmShape<TM, 32, 64>, GemmShape<32, 32, 4>, float, RowMajor>,
    etb::SharedLoadIterator<typename etb::OutputTileOptimalThreadMap<etb::OutputTileShape<128, 4, 4, 1, 1>,
                                                                     typename VoltaCount<TM>::Type, 128, 8,
                                                                     16>::CompactedThreadMap,
                            float, 8>,
    OutputOp, MatrixShape<0, 2>, 1, Unroll>;

template <typename Gen, typename Tag>
using EpilogueOf = typename etb::DefaultDqEpilogue<typename Gen::ArchTag, typename Gen::Shape,
                                                   typename Gen::WarpMma, OpOf<Tag>, 8>::Epilogue;

template <int TM, typename Tag, int Unroll>
constexpr bool epilogues_match() {
  return same<EpilogueOf<Sm75<TM>, Tag>,
              TensorOpEpilogue<TM, typename Sm75<TM>::WarpMma, GemmShape<16, 8, 8>, OpOf<Tag>, Unroll>> &&
         same<EpilogueOf<Sm80<TM, 3>, Tag>,
              TensorOpEpilogue<TM, typename Sm80<TM, 3>::WarpMma, GemmShape<16, 8, 16>, OpOf<Tag>, Unroll>> &&
         same<EpilogueOf<Sm70<TM>, Tag>, VoltaEpilogue<TM, OpOf<Tag>, Unroll>>;
}
template <typename Tag, int Unroll>
constexpr bool epilogues_match_all_tiles() {
  return epilogues_match<32, Tag, Unroll>() && epilogues_match<64, Tag, Unroll>() &&
         epilogues_match<128, Tag, Unroll>();
}
static_assert(epilogues_match_all_tiles<morwen::EpilogueOpNoBias, 1>(), "epilogue, no bias");
static_assert(epilogues_match_all_tiles<morwen::EpilogueOpBias, 1>(), "epilogue, bias");
static_assert(epilogues_match_all_tiles<morwen::EpilogueOpBiasReLU, 1>(), "epilogue, relu");
static_assert(epilogues_match_all_tiles<morwen::EpilogueOpBiasMwGelu, 0>(), "epilogue, gelu (not unrolled)");
static_assert(epilogues_match_all_tiles<morwen::EpilogueOpBiasSilu, 0>(), "epilogue, silu (not unrolled)");

// The epilogue reuses the main loop's bytes and must fit in them.
template <typename Gen>
constexpr bool epilogue_fits() {
  return sizeof(typename EpilogueOf<Gen, morwen::EpilogueOpNoBias>::SharedStorage) <=
             sizeof(typename Gen::Mma::SharedStorage) &&
         sizeof(typename EpilogueOf<Gen, morwen::EpilogueOpBiasMwGelu>::SharedStorage) <=
             sizeof(typename Gen::Mma::SharedStorage);
}
static_assert(epilogue_fits<Sm70<32>>() && epilogue_fits<Sm70<64>>() && epilogue_fits<Sm70<128>>(), "Sm70");
static_assert(epilogue_fits<Sm75<32>>() && epilogue_fits<Sm75<64>>() && epilogue_fits<Sm75<128>>(), "Sm75");
static_assert(epilogue_fits<Sm80<32, 2>>() && epilogue_fits<Sm80<64, 2>>() && epilogue_fits<Sm80<128, 2>>(),
              "Sm80");
// The output operator works on one 16-byte access of 8 fp16 values.
static_assert(EpilogueOf<Sm80<64, 2>, morwen::EpilogueOpBias>::OutputTileIterator::kElementsPerAccess == 8 &&
                  OpOf<morwen::EpilogueOpBias>::kCount == 8,
              "epilogue access width");


// --- residual (broadcast-epilogue) kernels ------------------------------------------
namespace ethr = cutlass::epilogue::thread;
template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
using ResidualOp = ethr::LinearCombinationResidualBlock<half_t, float, float, half_t, 8, Act, Bin, Un>;

template <typename Arch, int TM, int Stages, typename Op = ResidualOp<ethr::Identity, cutlass::plus, ethr::Identity>>
using ResidualKernel = typename gk::DefaultGemmFpAIntBWithBroadcast<uint8_t, Arch, GemmShape<TM, 128, 64>,
                                                                     GemmShape<TM, 32, 64>, Op, Stages>::GemmKernel;
template <typename Arch, int TM, int Stages>
using MainKernel = typename gk::DefaultGemmFpAIntB<Arch, morwen::EpilogueOpNoBias, GemmShape<TM, 128, 64>,
                                                   GemmShape<TM, 32, 64>, Stages>::GemmKernel;

// The main loop is the main path's, one for one, whatever the output
// functors; the epilogue never enlarges the shared storage.
template <typename Arch, int TM, int Stages>
constexpr bool residual_shares_the_main_loop() {
  using R = ResidualKernel<Arch, TM, Stages>;
  using R2 = ResidualKernel<Arch, TM, Stages, ResidualOp<ethr::SiLu, cutlass::multiplies, ethr::ReLu>>;
  using M = MainKernel<Arch, TM, Stages>;
  return same<typename R::Mma, typename M::Mma> && same<typename R2::Mma, typename M::Mma> &&
         sizeof(typename R::SharedStorage) == sizeof(typename M::Mma::SharedStorage) &&
         sizeof(typename R2::SharedStorage) == sizeof(typename M::Mma::SharedStorage) &&
         sizeof(typename R::Params) == 488 && R::kThreadCount == 128;
}
template <typename Arch, int Stages>
constexpr bool residual_all_tiles() {
  return residual_shares_the_main_loop<Arch, 32, Stages>() && residual_shares_the_main_loop<Arch, 64, Stages>() &&
         residual_shares_the_main_loop<Arch, 128, Stages>();
}
static_assert(residual_all_tiles<cutlass::arch::Sm70, 2>(), "Sm70 residual main loops");
static_assert(residual_all_tiles<cutlass::arch::Sm75, 2>(), "Sm75 residual main loops");
static_assert(residual_all_tiles<cutlass::arch::Sm80, 2>() && residual_all_tiles<cutlass::arch::Sm80, 3>() &&
                  residual_all_tiles<cutlass::arch::Sm80, 4>(),
              "Sm80 residual main loops");

// The broadcast epilogue, argument by argument (CUTLASS 3.5 adds the
// defaulted single-source flag); its positions 1 to 4, 7 to 9, 11 and 12 are
// the main path's, the tensor iterator is the output iterator.
template <typename Main, typename Op, int Unroll>
using BroadcastOf = etb::EpilogueWithBroadcast<
    typename Main::Shape, typename Main::WarpMmaOperator, Main::kPartitionsK, typename Main::OutputTileIterator,
    typename Main::OutputTileIterator, half_t, typename Main::AccumulatorFragmentIterator,
    typename Main::WarpTileIterator, typename Main::SharedLoadIterator, Op, typename Main::Padding,
    Main::kFragmentsPerIteration, Unroll, true>;

template <typename Gen, typename Arch, int TM, typename Main>
constexpr bool broadcast_epilogue_matches() {
  using Op = ResidualOp<ethr::SiLu, cutlass::plus, ethr::ReLu>;
  using R = ResidualKernel<Arch, TM, Gen::Mma::kStages, Op>;
  return same<typename R::Epilogue, BroadcastOf<Main, Op, 0>> && same<typename R::Epilogue::ElementVector, half_t> &&
         same<typename Main::WarpMmaOperator, typename Gen::WarpMma> &&
         sizeof(typename R::Epilogue::SharedStorage) <= sizeof(typename Gen::Mma::SharedStorage);
}
template <int TM>
constexpr bool broadcast_epilogues() {
  return broadcast_epilogue_matches<Sm75<TM>, cutlass::arch::Sm75, TM,
                                    TensorOpEpilogue<TM, typename Sm75<TM>::WarpMma, GemmShape<16, 8, 8>,
                                                     ResidualOp<ethr::SiLu, cutlass::plus, ethr::ReLu>, 0>>() &&
         broadcast_epilogue_matches<Sm80<TM, 3>, cutlass::arch::Sm80, TM,
                                    TensorOpEpilogue<TM, typename Sm80<TM, 3>::WarpMma, GemmShape<16, 8, 16>,
                                                     ResidualOp<ethr::SiLu, cutlass::plus, ethr::ReLu>, 0>>() &&
         broadcast_epilogue_matches<Sm70<TM>, cutlass::arch::Sm70, TM,
                                    VoltaEpilogue<TM, ResidualOp<ethr::SiLu, cutlass::plus, ethr::ReLu>, 0>>();
}
static_assert(broadcast_epilogues<32>() && broadcast_epilogues<64>() && broadcast_epilogues<128>(),
              "broadcast epilogues");
static_assert(ResidualKernel<cutlass::arch::Sm80, 64, 3>::kInterleave == 2 &&
                  ResidualKernel<cutlass::arch::Sm70, 64, 2>::kInterleave == 1 &&
                  ResidualKernel<cutlass::arch::Sm80, 64, 3>::kWeightViewRowsPerK == 2,
              "weight views");

}  // namespace
}  // namespace dqt
