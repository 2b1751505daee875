// The batched weight-only GEMV kernel: one block per column coverage
// (ColumnTilesPerBlock column tiles of ColumnInterleave columns), BatchRows
// input rows, the whole of k.
//
// Work split and summation order (fixed; the host emulation repeats it):
// - A column tile is 2k contiguous bytes; its 16-byte chunk h (0 .. k/8-1)
//   lies in row tile h/8 at slot s = h%8 and holds one column of it,
//   o = s / (8/I), and one row block, rows 64*(h/8) + P*(s % (8/I)) ..+P-1
//   (P = 16 rows for int8, 32 for int4; I = 2 or 4 columns per tile).
// - Thread t takes the chunks h = t, t + ThreadsPerBlock, ... of every tile
//   of its block, in increasing h. Since ThreadsPerBlock is a multiple of 8,
//   s = t % 8 never changes: a thread always serves the same column o of
//   each tile and holds one fp32 accumulator per (tile, input row).
// - A chunk's partial sum starts at 0 and takes the products x * q in the
//   chunk's increasing row order, each one fp32 FMA (x and the decoded code q
//   are exact in fp32). With activation scales, x is first multiplied by the
//   scale of its row of k. Per-channel: accumulator += partial. Group-wise:
//   accumulator = fma(partial, scale, accumulator), then with zero points
//   accumulator = fma(sum of the chunk's x, zero, accumulator), with the
//   scale and zero of the chunk's group (P <= 32 rows never straddle a group).
// - Warp: butterfly over the lanes of one column, v = v + shfl_xor(v, m) for
//   m = 1 (and 2 for int8), 8, 16; every lane ends with the same sum.
// - Block: the lanes below 8 of the first row block (one per column) write
//   the warp's sum to the shared slot [row][column][warp]; after the barrier
//   one thread per output adds the warps' slots in warp order, then
//   per-channel multiplies by the column scale, group-wise adds the bias, and
//   rounds once to fp16.
#pragma once

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "weight_only_gemv/common.h"
#include "weight_only_gemv/details.h"

namespace varnel {
namespace kernels {

namespace detail {

// Weights are read once: no L1 allocation, so the activations that every
// block of the SM rereads stay cached.
__device__ inline uint4 load_weight_chunk(const uint8_t* p)
{
    return cutlass::arch::ld_global_nc_no_allocate_v4_u32(p);
}

__device__ inline uint32_t word_of(const uint4& v, int i)
{
    return i == 0 ? v.x : i == 1 ? v.y : i == 2 ? v.z : v.w;
}

// Half h (0 low, 1 high) of an fp16 pair, as fp32.
__device__ inline float half_of(uint32_t pair, int h)
{
    return h ? pair_hi(pair) : pair_lo(pair);
}

}  // namespace detail

// The body of one block. A device function of its own so that the host
// tests can run it on the CPU (one host thread per GPU thread) under a name
// that is not the kernel's.
template <typename T,
          WeightOnlyQuantType WeightQuantType,
          typename ScaleTag,
          typename ActivationFunctor,
          bool HasZeroPoints,
          bool HasBias,
          bool HasActivationScales,
          int  ColumnTilesPerBlock,
          int  BatchRows,
          int  ThreadsPerBlock>
__device__ inline void weight_only_batched_gemv_block(const uint8_t* weight,
                                                      const T*       scales,
                                                      const T*       zero_points,
                                                      const T*       input,
                                                      const T*       activation_scales,
                                                      const T*       bias,
                                                      T*             output,
                                                      const int      n,
                                                      const int      k)
{
    static_assert(std::is_same<T, __half>::value, "the GEMV computes on fp16 activations");
    static_assert(ThreadsPerBlock % 32 == 0, "whole warps");
    using Word                    = GemvWordTraits<WeightQuantType>;
    constexpr int kInterleave     = WeightKindTraits<WeightQuantType>::kColumnInterleave;
    constexpr int kCodes          = Word::kCodesPerWord;
    constexpr int kRowsPerChunk   = 4 * kCodes;       // 16 (int8) or 32 (int4)
    constexpr int kChunksPerRun   = 8 / kInterleave;  // chunks of one column in a 128-byte row tile
    constexpr int kTiles          = ColumnTilesPerBlock;
    constexpr int kCoverage       = kTiles * kInterleave;
    constexpr int kWarps          = ThreadsPerBlock / 32;
    constexpr int kGroupSize      = ScaleTag::kGroupSize;
    constexpr bool kGroupWise     = ScaleTag::kGroupWise;
    // Four 16-byte weight loads in flight per thread.
    constexpr int kUnroll         = kTiles >= 4 ? 1 : 4 / kTiles;
    constexpr int kInputVectors   = kRowsPerChunk / 8;  // 16-byte vectors of one chunk's activations
    static_assert(BatchRows * kCoverage <= ThreadsPerBlock, "one thread per output in the block sum");
    static_assert(!kGroupWise || kGroupSize % kGemvRowTile == 0, "a chunk lies inside one group");

    extern __shared__ float warp_sums[];  // [BatchRows][kCoverage][kWarps]

    const int t       = static_cast<int>(threadIdx.x);
    const int lane    = t & 31;
    const int warp    = t >> 5;
    const int slot    = t & 7;
    const int column  = slot / kChunksPerRun;
    const int row_blk = slot % kChunksPerRun;
    const int chunks  = k >> 3;  // 2k bytes of a column tile / 16

    const size_t   tile_bytes   = 2 * static_cast<size_t>(k);
    const uint8_t* block_weight = weight + static_cast<size_t>(blockIdx.x) * kTiles * tile_bytes;
    const int      first_column = static_cast<int>(blockIdx.x) * kCoverage + column;

    float acc[kTiles][BatchRows];
#pragma unroll
    for (int c = 0; c < kTiles; ++c) {
#pragma unroll
        for (int b = 0; b < BatchRows; ++b) {
            acc[c][b] = 0.f;
        }
    }

    for (int h0 = t; h0 < chunks; h0 += kUnroll * ThreadsPerBlock) {
        uint4 wv[kUnroll][kTiles];
#pragma unroll
        for (int u = 0; u < kUnroll; ++u) {
            const int h = h0 + u * ThreadsPerBlock;
#pragma unroll
            for (int c = 0; c < kTiles; ++c) {
                wv[u][c] = h < chunks ? detail::load_weight_chunk(block_weight + c * tile_bytes + 16 * static_cast<size_t>(h))
                                      : make_uint4(0, 0, 0, 0);
            }
        }
#pragma unroll
        for (int u = 0; u < kUnroll; ++u) {
            const int h = h0 + u * ThreadsPerBlock;
            if (h >= chunks) {
                break;
            }
            const int row0 = (h >> 3) * kGemvRowTile + row_blk * kRowsPerChunk;

            float part[kTiles][BatchRows];
            float xsum[BatchRows];
#pragma unroll
            for (int b = 0; b < BatchRows; ++b) {
                xsum[b] = 0.f;
#pragma unroll
                for (int c = 0; c < kTiles; ++c) {
                    part[c][b] = 0.f;
                }
            }
            // Vector i of the activations holds rows 8i .. 8i+7 of the chunk,
            // and pair i of word w the weights of rows 8i + 2w, 8i + 2w + 1:
            // the products come in increasing row order.
#pragma unroll
            for (int i = 0; i < kInputVectors; ++i) {
                uint4 x[BatchRows];
#pragma unroll
                for (int b = 0; b < BatchRows; ++b) {
                    x[b] = __ldg(reinterpret_cast<const uint4*>(input + static_cast<size_t>(b) * k + row0) + i);
                }
                uint4 xs = make_uint4(0, 0, 0, 0);
                if (HasActivationScales) {
                    xs = __ldg(reinterpret_cast<const uint4*>(activation_scales + row0) + i);
                }
#pragma unroll
                for (int w = 0; w < 4; ++w) {
                    uint32_t q[kTiles];
#pragma unroll
                    for (int c = 0; c < kTiles; ++c) {
                        q[c] = Word::decode_pair(detail::word_of(wv[u][c], w), i);
                    }
#pragma unroll
                    for (int half = 0; half < 2; ++half) {
#pragma unroll
                        for (int b = 0; b < BatchRows; ++b) {
                            float xv = detail::half_of(detail::word_of(x[b], w), half);
                            if (HasActivationScales) {
                                xv = gemv_mul(xv, detail::half_of(detail::word_of(xs, w), half));
                            }
                            if (HasZeroPoints) {
                                xsum[b] = gemv_add(xsum[b], xv);
                            }
#pragma unroll
                            for (int c = 0; c < kTiles; ++c) {
                                part[c][b] = gemv_fma(xv, detail::half_of(q[c], half), part[c][b]);
                            }
                        }
                    }
                }
            }

#pragma unroll
            for (int c = 0; c < kTiles; ++c) {
                if (kGroupWise) {
                    const size_t g = static_cast<size_t>(row0 / (kGroupWise ? kGroupSize : 1)) * n
                                     + first_column + c * kInterleave;
                    const float s = __half2float(__ldg(scales + g));
                    const float z = HasZeroPoints ? __half2float(__ldg(zero_points + g)) : 0.f;
#pragma unroll
                    for (int b = 0; b < BatchRows; ++b) {
                        acc[c][b] = gemv_fma(part[c][b], s, acc[c][b]);
                        if (HasZeroPoints) {
                            acc[c][b] = gemv_fma(xsum[b], z, acc[c][b]);
                        }
                    }
                }
                else {
#pragma unroll
                    for (int b = 0; b < BatchRows; ++b) {
                        acc[c][b] = gemv_add(acc[c][b], part[c][b]);
                    }
                }
            }
        }
    }

    // Lanes of one column differ in bits 0 (, 1), 3 and 4 of the lane index.
#pragma unroll
    for (int c = 0; c < kTiles; ++c) {
#pragma unroll
        for (int b = 0; b < BatchRows; ++b) {
            float v = acc[c][b];
#pragma unroll
            for (int m = 1; m < kChunksPerRun; m <<= 1) {
                v = gemv_add(v, __shfl_xor_sync(0xffffffffu, v, m));
            }
            v = gemv_add(v, __shfl_xor_sync(0xffffffffu, v, 8));
            v = gemv_add(v, __shfl_xor_sync(0xffffffffu, v, 16));
            if (lane < 8 && row_blk == 0) {
                warp_sums[(b * kCoverage + c * kInterleave + column) * kWarps + warp] = v;
            }
        }
    }
    __syncthreads();

    if (t < BatchRows * kCoverage) {
        const int b   = t / kCoverage;
        const int col = t % kCoverage;
        float     sum = warp_sums[t * kWarps];
#pragma unroll
        for (int w = 1; w < kWarps; ++w) {
            sum = gemv_add(sum, warp_sums[t * kWarps + w]);
        }
        const int j = static_cast<int>(blockIdx.x) * kCoverage + col;
        if (!kGroupWise) {
            sum = gemv_mul(sum, __half2float(__ldg(scales + j)));
        }
        else if (HasBias) {
            sum = gemv_add(sum, __half2float(__ldg(bias + j)));
        }
        output[static_cast<size_t>(b) * n + j] = __float2half_rn(ActivationFunctor::apply(sum));
    }
}

template <typename T,
          WeightOnlyQuantType WeightQuantType,
          typename ScaleTag,
          typename ActivationFunctor,
          bool HasZeroPoints,
          bool HasBias,
          bool HasActivationScales,
          int  ColumnTilesPerBlock,
          int  BatchRows,
          int  ThreadsPerBlock>
__global__ void weight_only_batched_gemv_wrapper(const uint8_t* weight,
                                                 const T*       scales,
                                                 const T*       zero_points,
                                                 const T*       input,
                                                 const T*       activation_scales,
                                                 const T*       bias,
                                                 T*             output,
                                                 const int      n,
                                                 const int      k)
{
    weight_only_batched_gemv_block<T,
                                   WeightQuantType,
                                   ScaleTag,
                                   ActivationFunctor,
                                   HasZeroPoints,
                                   HasBias,
                                   HasActivationScales,
                                   ColumnTilesPerBlock,
                                   BatchRows,
                                   ThreadsPerBlock>(
        weight, scales, zero_points, input, activation_scales, bias, output, n, k);
}

}  // namespace kernels
}  // namespace varnel
