// Shared vocabulary of the small-batch weight-only GEMV: the parameter record,
// its enumerations, the compile-time scale tags and activation functor, and
// the launch configuration of every (weight kind, scale kind, row count).
// Plain C++ (no device code), so the operator layer can include it.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

namespace varnel {
namespace kernels {

// Numbered the other way round from morwen::QuantType.
enum WeightOnlyQuantType : int32_t {
    Int4b = 0,  // packed int4, two weights per byte
    Int8b = 1,  // one weight per byte
};

enum WeightOnlyScaleMode : int32_t {
    PerChannel = 0,
    GroupWise  = 1,
};

enum WeightOnlyActivationKind : int32_t {
    Identity = 2,
};

enum WeightOnlyActivationDtype : int32_t {
    Fp16 = 0,
};

// Group-wise forms: scales and zero points are [k / group_size][n] row-major
// (the group of row r is r / group_size), the dequantized weight is
// q * scale + zero, activation scales are k values (one per row of k, shared
// by every input row) and multiply the input, and the bias is n values added
// to the finished sum.
struct WeightOnlyParams {
    const uint8_t* weight;
    const __half*  scales;
    const __half*  zero_points;
    const __half*  input;
    const __half*  activation_scales;
    const __half*  bias;
    __half*        output;
    int32_t        m;
    int32_t        n;
    int32_t        k;
    int32_t        group_size;
    WeightOnlyQuantType       weight_quant_type;
    WeightOnlyScaleMode       scale_mode;
    WeightOnlyActivationKind  activation;
    WeightOnlyActivationDtype activation_dtype;
};

struct WeightOnlyPerChannel {
    static constexpr bool kGroupWise = false;
    static constexpr int  kGroupSize = 0;
};

template <int GroupSize>
struct WeightOnlyGroupWise {
    static constexpr bool kGroupWise = true;
    static constexpr int  kGroupSize = GroupSize;
};

struct IdentityActivation {
    template <typename T>
    __host__ __device__ static T apply(T x)
    {
        return x;
    }
};

// Columns of one column tile: the interleave of the processed layout.
template <WeightOnlyQuantType QType>
struct WeightKindTraits;

template <>
struct WeightKindTraits<Int4b> {
    static constexpr int kColumnInterleave = 4;
    static constexpr int kBits             = 4;
};

template <>
struct WeightKindTraits<Int8b> {
    static constexpr int kColumnInterleave = 2;
    static constexpr int kBits             = 8;
};

// Launch configuration (ColumnTilesPerBlock, ThreadsPerBlock) of one weight
// kind, scale kind and row count. The dispatch and the kernel units both read
// this table, so a configuration is written once.
template <WeightOnlyQuantType QType, bool GroupWiseScales, int BatchRows>
struct GemvConfig;

#define VARNEL_GEMV_CONFIG(QTYPE, GROUPWISE, ROWS, TILES, THREADS)                                                     \
    template <>                                                                                                        \
    struct GemvConfig<QTYPE, GROUPWISE, ROWS> {                                                                        \
        static constexpr int kColumnTilesPerBlock = TILES;                                                             \
        static constexpr int kThreadsPerBlock     = THREADS;                                                           \
    };

VARNEL_GEMV_CONFIG(Int4b, false, 1, 1, 192)
VARNEL_GEMV_CONFIG(Int4b, false, 2, 2, 128)
VARNEL_GEMV_CONFIG(Int4b, false, 3, 2, 256)
VARNEL_GEMV_CONFIG(Int4b, false, 4, 4, 256)
VARNEL_GEMV_CONFIG(Int8b, false, 1, 2, 256)
VARNEL_GEMV_CONFIG(Int8b, false, 2, 2, 256)
VARNEL_GEMV_CONFIG(Int8b, false, 3, 2, 256)
VARNEL_GEMV_CONFIG(Int8b, false, 4, 2, 256)
// Group-wise: one configuration per row count, for both weight kinds.
VARNEL_GEMV_CONFIG(Int4b, true, 1, 2, 256)
VARNEL_GEMV_CONFIG(Int4b, true, 2, 2, 256)
VARNEL_GEMV_CONFIG(Int4b, true, 3, 2, 128)
VARNEL_GEMV_CONFIG(Int4b, true, 4, 2, 128)
VARNEL_GEMV_CONFIG(Int8b, true, 1, 2, 256)
VARNEL_GEMV_CONFIG(Int8b, true, 2, 2, 256)
VARNEL_GEMV_CONFIG(Int8b, true, 3, 2, 128)
VARNEL_GEMV_CONFIG(Int8b, true, 4, 2, 128)

#undef VARNEL_GEMV_CONFIG

// Rows of k per row tile of the processed layout; k must be a whole number of them.
constexpr int kGemvRowTile = 64;

template <WeightOnlyQuantType WeightQuantType,
          typename ScaleTag,
          typename ActivationFunctor,
          bool HasZeroPoints,
          bool HasBias,
          int  ColumnTilesPerBlock,
          int  BatchRows,
          int  ThreadsPerBlock>
struct WeightOnlyBatchedGemvKernelLauncher {
    static constexpr int kColumnInterleave = WeightKindTraits<WeightQuantType>::kColumnInterleave;
    static constexpr int kCoverage         = ColumnTilesPerBlock * kColumnInterleave;
    static constexpr int kWarps            = ThreadsPerBlock / 32;
    static constexpr int kSharedBytes      = 4 * BatchRows * kCoverage * kWarps;

    // Defined in the kernel unit of its weight kind and row count.
    static void run(const WeightOnlyParams& params, cudaStream_t stream);
};

}  // namespace kernels
}  // namespace varnel
