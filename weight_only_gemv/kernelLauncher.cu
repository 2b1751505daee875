// Dispatch of a WeightOnlyParams record to one compiled configuration:
// scale mode, then (per-channel) weight kind and row count, or (group-wise)
// row count, group size, weight kind, activation and the presence of zero
// points and bias. The `run` instances are defined in the kernel units.
#include "weight_only_gemv/kernelLauncher.h"

#include <cstdint>
#include <stdexcept>

#include "utils/string_utils.h"

namespace varnel {
namespace kernels {

namespace {

// Group-wise configurations do not depend on the weight kind (one selector
// chain serves both).
template <int Rows>
constexpr bool same_group_wise_config()
{
    return GemvConfig<Int4b, true, Rows>::kColumnTilesPerBlock == GemvConfig<Int8b, true, Rows>::kColumnTilesPerBlock
           && GemvConfig<Int4b, true, Rows>::kThreadsPerBlock == GemvConfig<Int8b, true, Rows>::kThreadsPerBlock;
}
static_assert(same_group_wise_config<1>() && same_group_wise_config<2>() && same_group_wise_config<3>()
                  && same_group_wise_config<4>(),
              "group-wise configurations are shared by both weight kinds");

template <WeightOnlyQuantType QType, int Rows>
void run_per_channel(const WeightOnlyParams& params, cudaStream_t stream)
{
    using Config = GemvConfig<QType, false, Rows>;
    WeightOnlyBatchedGemvKernelLauncher<QType,
                                        WeightOnlyPerChannel,
                                        IdentityActivation,
                                        false,
                                        false,
                                        Config::kColumnTilesPerBlock,
                                        Rows,
                                        Config::kThreadsPerBlock>::run(params, stream);
}

template <WeightOnlyQuantType QType>
void select_per_channel_rows(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.m) {
        case 1: run_per_channel<QType, 1>(params, stream); return;
        case 2: run_per_channel<QType, 2>(params, stream); return;
        case 3: run_per_channel<QType, 3>(params, stream); return;
        case 4: run_per_channel<QType, 4>(params, stream); return;
        default: throw std::runtime_error("Weight only cuda kernel only supported bs <= 4");
    }
}

void select_per_channel(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.weight_quant_type) {
        case Int4b: select_per_channel_rows<Int4b>(params, stream); return;
        case Int8b: select_per_channel_rows<Int8b>(params, stream); return;
        default:
            throw std::runtime_error(
                format_string("Unknown QuantType: %d", static_cast<int>(params.weight_quant_type)));
    }
}

}  // namespace

template <WeightOnlyQuantType WeightQuantType,
          typename ScaleTag,
          int ColumnTilesPerBlock,
          int BatchRows,
          int ThreadsPerBlock>
void select_activation(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.activation) {
        case Identity: break;
        default: throw std::runtime_error("Use unsupported activation");
    }
    const bool zeros = params.zero_points != nullptr;
    const bool bias  = params.bias != nullptr;
    if (zeros && bias) {
        WeightOnlyBatchedGemvKernelLauncher<WeightQuantType, ScaleTag, IdentityActivation, true, true,
                                            ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
    else if (zeros) {
        WeightOnlyBatchedGemvKernelLauncher<WeightQuantType, ScaleTag, IdentityActivation, true, false,
                                            ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
    else if (bias) {
        WeightOnlyBatchedGemvKernelLauncher<WeightQuantType, ScaleTag, IdentityActivation, false, true,
                                            ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
    else {
        WeightOnlyBatchedGemvKernelLauncher<WeightQuantType, ScaleTag, IdentityActivation, false, false,
                                            ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
}

template <typename ScaleTag, int ColumnTilesPerBlock, int BatchRows, int ThreadsPerBlock>
void select_quant_type(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.weight_quant_type) {
        case Int4b:
            select_activation<Int4b, ScaleTag, ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>(params, stream);
            return;
        case Int8b:
            select_activation<Int8b, ScaleTag, ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>(params, stream);
            return;
        default: throw std::runtime_error("Unknown QuantType");
    }
}

template <int ColumnTilesPerBlock, int BatchRows, int ThreadsPerBlock>
void select_groupwise_weight_only(const WeightOnlyParams& params, cudaStream_t stream)
{
    if (params.scale_mode != GroupWise) {
        throw std::runtime_error("Only support groupwise weight only for gs=64/128");
    }
    switch (params.group_size) {
        case 64:
            select_quant_type<WeightOnlyGroupWise<64>, ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>(params, stream);
            return;
        case 128:
            select_quant_type<WeightOnlyGroupWise<128>, ColumnTilesPerBlock, BatchRows, ThreadsPerBlock>(params,
                                                                                                        stream);
            return;
        default: throw std::runtime_error("Only support groupwise weight only for gs=64/128");
    }
}

namespace {

template <int Rows>
void select_group_wise_config(const WeightOnlyParams& params, cudaStream_t stream)
{
    using Config = GemvConfig<Int8b, true, Rows>;
    select_groupwise_weight_only<Config::kColumnTilesPerBlock, Rows, Config::kThreadsPerBlock>(params, stream);
}

void select_group_wise(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.m) {
        case 1: select_group_wise_config<1>(params, stream); return;
        case 2: select_group_wise_config<2>(params, stream); return;
        case 3: select_group_wise_config<3>(params, stream); return;
        case 4: select_group_wise_config<4>(params, stream); return;
        default: throw std::runtime_error("Weight only cuda kernel only supported bs <= 4");
    }
}

bool aligned16(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) % 16 == 0;
}

}  // namespace

void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.scale_mode) {
        case PerChannel: select_per_channel(params, stream); return;
        case GroupWise: select_group_wise(params, stream); return;
        default:
            throw std::runtime_error(
                format_string("Unknown weight only scale mode: %d", static_cast<int>(params.scale_mode)));
    }
}

void check_gemv_problem(const WeightOnlyParams& params, int coverage, int group_size)
{
    const struct {
        const void* ptr;
        const char* name;
    } required[] = {{params.weight, "weight"}, {params.scales, "scales"}, {params.input, "input"},
                    {params.output, "output"}};
    for (const auto& r : required) {
        if (r.ptr == nullptr) {
            throw std::runtime_error(format_string("Weight only cuda kernel got a null %s pointer", r.name));
        }
    }
    // The kernel reads weights, inputs and activation scales as 16-byte vectors.
    const struct {
        const void* ptr;
        const char* name;
    } vectors[] = {{params.weight, "weight"}, {params.input, "input"}, {params.activation_scales, "activation_scales"}};
    for (const auto& v : vectors) {
        if (!aligned16(v.ptr)) {
            throw std::runtime_error(
                format_string("Weight only cuda kernel only supported 16-byte aligned %s pointers", v.name));
        }
    }
    // Blocks exist for whole coverages only: other columns would stay unwritten.
    if (params.n <= 0 || params.n % coverage != 0) {
        throw std::runtime_error(format_string(
            "Weight only cuda kernel only supported n > 0 and n %% %d == 0, got n = %d", coverage, params.n));
    }
    // The processed layout holds whole 64-row tiles, and the kernel reads them whole.
    if (params.k <= 0 || params.k % kGemvRowTile != 0) {
        throw std::runtime_error(format_string(
            "Weight only cuda kernel only supported k > 0 and k %% %d == 0, got k = %d", kGemvRowTile, params.k));
    }
    if (group_size > 0 && params.k % group_size != 0) {
        throw std::runtime_error(
            format_string("Weight only cuda kernel only supported k %% group_size == 0, got k = %d, group_size = %d",
                          params.k, group_size));
    }
}

void check_gemv_launch(cudaError_t result)
{
    if (result != cudaSuccess) {
        // The runtime also keeps the error as the thread's last error; it is
        // reported here, so a later, unrelated check must not find it again.
        (void)cudaGetLastError();
        throw std::runtime_error(cudaGetErrorString(result));
    }
}

}  // namespace kernels
}  // namespace varnel
