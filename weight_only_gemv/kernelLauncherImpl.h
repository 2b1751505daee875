// Definition of WeightOnlyBatchedGemvKernelLauncher<...>::run and the list of
// the nine instances of one kernel unit (one weight kind, one row count).
// Included by the eight weightOnlyBatchedGemvBs*Int*b.cu units only.
#pragma once

#include <stdexcept>

#include "utils/string_utils.h"
#include "weight_only_gemv/common.h"
#include "weight_only_gemv/kernel.h"
#include "weight_only_gemv/kernelLauncher.h"

namespace varnel {
namespace kernels {

// Adds one more compile-time choice, activation scales, to the launcher's parameters. The launcher
// type has no such parameter, so each of its instances covers two kernels and picks between them
// at run time.
template <WeightOnlyQuantType WeightQuantType,
          typename ScaleTag,
          typename ActivationFunctor,
          bool HasZeroPoints,
          bool HasBias,
          int  ColumnTilesPerBlock,
          int  BatchRows,
          int  ThreadsPerBlock>
struct GemvKernelLaunch {
    template <bool HasActivationScales>
    static void launch(const WeightOnlyParams& params, cudaStream_t stream, int coverage, int shared_bytes)
    {
        // Naming the specialization here is what instantiates the kernel in the including unit.
        // The host-side pointer serves as the handle by which the CUDA runtime finds the device
        // function.
        auto* kernel = &weight_only_batched_gemv_wrapper<__half,
                                                          WeightQuantType,
                                                          ScaleTag,
                                                          ActivationFunctor,
                                                          HasZeroPoints,
                                                          HasBias,
                                                          HasActivationScales,
                                                          ColumnTilesPerBlock,
                                                          BatchRows,
                                                          ThreadsPerBlock>;
        // The runtime takes arguments by address as void*, and the address of a member of the
        // const record would not convert, hence the local copies. Each has the type of the
        // matching kernel parameter. The runtime copies the values during the launch call, so the
        // locals may end with this function even though the kernel runs later.
        const uint8_t* weight            = params.weight;
        const __half*  scales            = params.scales;
        const __half*  zero_points       = params.zero_points;
        const __half*  input             = params.input;
        const __half*  activation_scales = params.activation_scales;
        const __half*  bias              = params.bias;
        __half*        output            = params.output;
        int            n                 = params.n;
        int            k                 = params.k;
        // Must follow the parameter order of weight_only_batched_gemv_wrapper. The void* array
        // drops the types, so the compiler cannot catch a swapped or missing entry.
        void*          args[] = {&weight, &scales, &zero_points, &input, &activation_scales, &bias, &output, &n, &k};
        // One block per `coverage` output columns. The division is exact because
        // check_gemv_problem ran first; a remainder would leave the last columns unwritten. For
        // example, 4 tiles of 4 int4 columns cover 16, so n = 4096 gives 256 blocks.
        const dim3     grid(static_cast<unsigned>(n / coverage));
        // Has to equal the kernel's own ThreadsPerBlock, which is its stride through the weight
        // chunks: fewer threads would skip chunks.
        const dim3     block(ThreadsPerBlock);
        // shared_bytes sizes the kernel's extern warp_sums array, one float per row, column and
        // warp: 4 rows, 16 columns and 8 warps take 4 * 4 * 16 * 8 = 2048 bytes. The launch is
        // asynchronous, so this result reports a refused launch, not a fault during execution.
        check_gemv_launch(cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, args,
                                           static_cast<size_t>(shared_bytes), stream));
    }
};

template <WeightOnlyQuantType WeightQuantType,
          typename ScaleTag,
          typename ActivationFunctor,
          bool HasZeroPoints,
          bool HasBias,
          int  ColumnTilesPerBlock,
          int  BatchRows,
          int  ThreadsPerBlock>
void WeightOnlyBatchedGemvKernelLauncher<WeightQuantType,
                                         ScaleTag,
                                         ActivationFunctor,
                                         HasZeroPoints,
                                         HasBias,
                                         ColumnTilesPerBlock,
                                         BatchRows,
                                         ThreadsPerBlock>::run(const WeightOnlyParams& params, cudaStream_t stream)
{
    // The enum has a fixed int32_t base, so a cast integer can hold a value with no enumerator;
    // the default branch catches it.
    switch (params.activation_dtype) {
        case Fp16: break;
        default:
            throw std::runtime_error(format_string(
                "Weight only cuda kernel only supported fp16 activations, got activation_dtype = %d",
                static_cast<int>(params.activation_dtype)));
    }
    // Group size comes from the scale tag, the value the kernel was compiled with, not from
    // params.group_size. It has to precede the launch, whose grid division relies on it.
    check_gemv_problem(params, kCoverage, ScaleTag::kGroupSize);
    using Launch = GemvKernelLaunch<WeightQuantType,
                                    ScaleTag,
                                    ActivationFunctor,
                                    HasZeroPoints,
                                    HasBias,
                                    ColumnTilesPerBlock,
                                    BatchRows,
                                    ThreadsPerBlock>;
    // A null pointer means unscaled input. Testing it once here keeps the branch out of the
    // kernel's inner loop, and the false variant does not read the pointer.
    if (params.activation_scales != nullptr) {
        Launch::template launch<true>(params, stream, kCoverage, kSharedBytes);
    }
    else {
        Launch::template launch<false>(params, stream, kCoverage, kSharedBytes);
    }
}

}  // namespace kernels
}  // namespace varnel

// The nine `run` instances of one weight kind and row count: per-channel,
// and group-wise for group sizes 64 and 128 with and without zero points and
// bias, each with the configuration of GemvConfig.
#define VARNEL_GEMV_PER_CHANNEL(QTYPE, ROWS)                                                                           \
    template struct ::varnel::kernels::WeightOnlyBatchedGemvKernelLauncher<                                            \
        ::varnel::kernels::QTYPE, ::varnel::kernels::WeightOnlyPerChannel, ::varnel::kernels::IdentityActivation,     \
        false, false, ::varnel::kernels::GemvConfig<::varnel::kernels::QTYPE, false, ROWS>::kColumnTilesPerBlock,     \
        ROWS, ::varnel::kernels::GemvConfig<::varnel::kernels::QTYPE, false, ROWS>::kThreadsPerBlock>;

// GROUP must be a multiple of 64, or the kernel's static_assert fails. QTYPE is pasted after a
// namespace qualifier, so pass the bare enumerator, such as Int4b.
#define VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, GROUP, ZEROS, BIAS)                                                        \
    template struct ::varnel::kernels::WeightOnlyBatchedGemvKernelLauncher<                                            \
        ::varnel::kernels::QTYPE, ::varnel::kernels::WeightOnlyGroupWise<GROUP>,                                      \
        ::varnel::kernels::IdentityActivation, ZEROS, BIAS,                                                            \
        ::varnel::kernels::GemvConfig<::varnel::kernels::QTYPE, true, ROWS>::kColumnTilesPerBlock, ROWS,              \
        ::varnel::kernels::GemvConfig<::varnel::kernels::QTYPE, true, ROWS>::kThreadsPerBlock>;

// Expand at global scope, once per weight kind and row count in the whole program, since a
// repeated explicit instantiation breaks the one-definition rule. The count is 1 + 2 * 2 * 2 = 9
// launchers, or 18 kernels with the activation scale variants. A group size missing from this list
// would compile at the caller but fail to link.
#define VARNEL_GEMV_UNIT(QTYPE, ROWS)                                                                                  \
    VARNEL_GEMV_PER_CHANNEL(QTYPE, ROWS)                                                                               \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 64, false, false)                                                              \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 64, false, true)                                                               \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 64, true, false)                                                               \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 64, true, true)                                                                \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 128, false, false)                                                             \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 128, false, true)                                                              \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 128, true, false)                                                              \
    VARNEL_GEMV_GROUP_WISE(QTYPE, ROWS, 128, true, true)
