#pragma once

// Small test instantiations of the int8 building blocks, each gated to its
// own GPU generation:
//   - convert_words_kernel, convert_int4_words_kernel: one thread runs the
//     int8 or the int4 converter over an array;
//   - warp_kgroups_kernel: one warp multiplies a TM x 64 fp16 tile of A by a
//     64 x 32 processed int8 tile of B (with scales) through the warp
//     operator, k-group by k-group, and writes its fp32 accumulators;
//   - prim_*_kernel: one inline-PTX primitive on operands passed by value,
//     so that its PTX body is the instruction alone;
//   - mainloop_kernel: one CTA runs a whole dequantizing main loop over a
//     k range and writes its TM x 128 fp32 accumulators (int8 main loops
//     spelled out in dq_test_types.h, int4 ones as DefaultDqMma builds them).
// The same unit is compiled for every device image (resource report), to
// PTX (instruction checks) and into the GPU test binary.

#include <cstdint>

#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator.h"
#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator_sm70.h"
#include "cutlass/tensor_ref.h"

#include "cutlass_extensions/arch/generation_gate.h"
#include "cutlass_extensions/arch/inline_ptx.h"
#include "cutlass_extensions/epilogue/thread/output_op_for_tag.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"
#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

#include "dq_test_types.h"

namespace dqt {

using Converter16 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>;

/// `words` multiple of 4: 16 weights per converter call.
__global__ void convert_words_kernel(uint32_t const* in, uint32_t* out, int words) {
  using Src = Converter16::source_type;
  using Dst = Converter16::result_type;
  for (int i = 0; i < words / 4; ++i) {
    reinterpret_cast<Dst*>(out)[i] = Converter16::convert(reinterpret_cast<Src const*>(in)[i]);
  }
}

using Converter4x32 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, cutlass::integer_subbyte<4, false>, 32>;

/// `words` multiple of 4: 32 packed 4-bit weights per converter call.
__global__ void convert_int4_words_kernel(uint32_t const* in, uint32_t* out, int words) {
  using Src = Converter4x32::source_type;
  using Dst = Converter4x32::result_type;
  for (int i = 0; i < words / 4; ++i) {
    reinterpret_cast<Dst*>(out)[i] = Converter4x32::convert(reinterpret_cast<Src const*>(in)[i]);
  }
}

/// One thread per 8 outputs: the output operator of an epilogue tag on
/// accumulators and a source (bias), as the epilogue applies it per access.
template <typename Tag>
__global__ void output_op_kernel(float const* accum, half_t const* source, half_t* out, int count) {
  using Op = typename cutlass::epilogue::thread::OutputOpForTag<half_t, 8, float, Tag>::Op;
  int const i = blockIdx.x * blockDim.x + threadIdx.x;
  if (8 * i >= count) return;
  Op op(typename Op::Params(1.0f, 0.0f));
  auto const& a = reinterpret_cast<typename Op::FragmentAccumulator const*>(accum)[i];
  auto const& s = reinterpret_cast<typename Op::FragmentSource const*>(source)[i];
  reinterpret_cast<typename Op::FragmentOutput*>(out)[i] = op(a, s);
}

/// A: TM x 64 fp16 row-major. B: the warp's 32 columns of one 64-deep tile
/// in shared-memory order, column c holding its 64 stored bytes (a 16-row
/// group per 16 bytes, rows 2i and 2i + 1 of the group's stored order at
/// bytes 2i and 2i + 1). scales: 32 fp16. D: TM x 32 fp32 row-major.
template <typename Gen>
__global__ void warp_kgroups_kernel(half_t const* A, uint8_t const* B, half_t const* scales, float* D) {
  if constexpr (cutlass::arch::GenerationGate<typename Gen::ArchTag>::kOpen) {
    using WarpMma = typename Gen::WarpMma;
    using Dequant = cutlass::gemm::warp::DequantizeScaleB<WarpMma>;
    constexpr int TM = WarpMma::Shape::kM;

    __shared__ cutlass::AlignedBuffer<half_t, TM * 64> smem_A;
    __shared__ cutlass::AlignedBuffer<uint8_t, 64 * 32> smem_B;
    __shared__ cutlass::AlignedBuffer<half_t, 32> smem_scales;

    int const lane = threadIdx.x;
    typename WarpMma::LayoutA layout_A = WarpMma::LayoutA::packed({TM, 64});
    typename WarpMma::LayoutB layout_B = WarpMma::LayoutB::packed({64, 32});

    for (int i = lane; i < TM * 64; i += 32) {
      smem_A.data()[layout_A({i / 64, i % 64})] = A[i];
    }
    for (int i = lane; i < 64 * 32; i += 32) {
      smem_B.data()[layout_B({i % 64, i / 64})] = B[i];
    }
    smem_scales.data()[lane] = scales[lane];
    __syncwarp();

    typename WarpMma::IteratorA iter_A({smem_A.data(), layout_A}, lane);
    typename WarpMma::IteratorB iter_B({smem_B.data(), layout_B}, lane);

    typename Dequant::ScaleFragment warp_scales;
    Dequant::load(warp_scales, smem_scales.data(), lane);

    typename WarpMma::FragmentC accum;
    accum.clear();
    WarpMma mma;
    Converter16 converter;

    CUTLASS_PRAGMA_UNROLL
    for (int group = 0; group < 4; ++group) {
      typename WarpMma::FragmentB frag_B;
      iter_B.set_kgroup_index(group);
      iter_B.load(frag_B);
      ++iter_B;
      typename WarpMma::TransformedFragmentB converted = converter(frag_B);
      Dequant::apply(converted, warp_scales);
      CUTLASS_PRAGMA_UNROLL
      for (int step = 0; step < WarpMma::kExpansionFactor; ++step) {
        typename WarpMma::FragmentA frag_A;
        iter_A.set_kgroup_index(group * WarpMma::kExpansionFactor + step);
        iter_A.load(frag_A);
        ++iter_A;
        mma(accum, frag_A, converted, accum, step);
      }
    }

    typename WarpMma::IteratorC iter_C({D, cutlass::layout::RowMajor(32)}, lane);
    iter_C.store(accum);
  }
}

/// The processed weights as the global B iterator of each generation reads
/// them.
template <typename ArchTag>
struct MakeIteratorB {
  // Turing and Ampere: the interleaved I k x n / I column-major view (I = 2
  // for int8, 4 for int4).
  template <typename Iterator>
  CUTLASS_DEVICE static Iterator make(uint8_t const* B, int n, int k, int thread_idx) {
    using Element = typename Iterator::Element;
    constexpr int I = cutlass::gemm::kernel::MixedGemmWeightView<ArchTag, Element>::kInterleave;
    return Iterator(typename Iterator::Params(ColumnMajor(I * k)),
                    reinterpret_cast<Element*>(const_cast<uint8_t*>(B)), {I * k, n / I}, thread_idx, {0, 0});
  }
};

template <>
struct MakeIteratorB<cutlass::arch::Sm70> {
  // Volta: k x n row-major.
  template <typename Iterator>
  CUTLASS_DEVICE static Iterator make(uint8_t const* B, int n, int k, int thread_idx) {
    using Element = typename Iterator::Element;
    return Iterator(typename Iterator::Params(RowMajor(n)), reinterpret_cast<Element*>(const_cast<uint8_t*>(B)),
                    {k, n}, thread_idx, {0, 0});
  }
};

/// The int4 main loops of the kernels.
template <int TM>
struct Int4Sm75 {
  using ArchTag = cutlass::arch::Sm75;
  using Mma = typename cutlass::gemm::threadblock::DefaultDqMma<ArchTag, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                                                2, cutlass::uint4b_t>::ThreadblockMma;
};
template <int TM, int Stages>
struct Int4Sm80 {
  using ArchTag = cutlass::arch::Sm80;
  using Mma = typename cutlass::gemm::threadblock::DefaultDqMma<ArchTag, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                                                Stages, cutlass::uint4b_t>::ThreadblockMma;
};

/// One CTA at tile (0, 0): A m x k row-major, B processed (I k x n / I
/// column-major view; k x n row-major on Volta), scales n fp16. D: the warps'
/// accumulators as TM x 128 fp32 row-major. The k range is [0, k).
template <typename Gen>
__global__ void mainloop_kernel(half_t const* A, uint8_t const* B, half_t const* scales, float* D, int m, int n,
                                int k) {
  if constexpr (cutlass::arch::GenerationGate<typename Gen::ArchTag>::kOpen) {
    using Mma = typename Gen::Mma;
    extern __shared__ __align__(16) uint8_t smem[];
    auto& shared_storage = *reinterpret_cast<typename Mma::SharedStorage*>(smem);

    int const thread_idx = threadIdx.x;
    int const warp_idx = __shfl_sync(0xffffffff, threadIdx.x / 32, 0);
    int const lane_idx = threadIdx.x % 32;

    typename Mma::IteratorA iterator_A(typename Mma::IteratorA::Params(RowMajor(k)), const_cast<half_t*>(A),
                                       {m, k}, thread_idx, {0, 0});
    typename Mma::IteratorB iterator_B = MakeIteratorB<typename Gen::ArchTag>::template make<typename Mma::IteratorB>(B, n, k, thread_idx);
    typename Mma::IteratorScale iterator_scale(typename Mma::IteratorScale::Params(RowMajor(0)),
                                               const_cast<half_t*>(scales), {1, n}, thread_idx, {0, 0});

    typename Mma::FragmentC accum;
    accum.clear();

    Mma mma(shared_storage, thread_idx, warp_idx, lane_idx);
    mma((k + 63) / 64, accum, iterator_A, iterator_B, iterator_scale);

    typename Mma::Operator::IteratorC iter_C({D, RowMajor(128)}, lane_idx);
    iter_C.add_tile_offset({0, warp_idx});
    iter_C.store(accum);
  }
}

/// The primitives, with the converters' immediates.
__global__ void prim_prmt_kernel(uint32_t a, uint32_t* d) { *d = cutlass::arch::prmt_b32<0x64646464u, 0x5250u>(a); }
__global__ void prim_lop3_kernel(uint32_t a, uint32_t* d) {
  *d = cutlass::arch::lop3_b32<0x000f000fu, 0x64006400u, 0xeau>(a);
}
__global__ void prim_sub_f16x2_kernel(uint32_t a, uint32_t b, uint32_t* d) { *d = cutlass::arch::sub_f16x2(a, b); }
__global__ void prim_fma_rn_f16x2_kernel(uint32_t a, uint32_t b, uint32_t c, uint32_t* d) {
  *d = cutlass::arch::fma_rn_f16x2(a, b, c);
}
__global__ void prim_ld_nc_kernel(uint8_t const* p, uint4* d) { *d = cutlass::arch::ld_global_nc_no_allocate_v4_u32(p); }
__global__ void prim_fma_rn_f32_kernel(float a, float b, float c, float* d) { *d = cutlass::arch::fma_rn_f32(a, b, c); }
__global__ void prim_add_rn_f32_kernel(float a, float b, float* d) { *d = cutlass::arch::add_rn_f32(a, b); }
__global__ void prim_mul_rn_f32_kernel(float a, float b, float* d) { *d = cutlass::arch::mul_rn_f32(a, b); }

}  // namespace dqt
