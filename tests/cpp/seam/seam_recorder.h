// Recording seam: test-only definitions of every GEMM launcher instance that
// record each call instead of probing or launching a kernel, and answer
// probes with an occupancy the test chooses.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cutlass_extensions/gemm_configs.h"

namespace mwseam {

enum class Family {
    MixedGemm,  // generic_mixed_gemm_kernelLauncher
    Residual,   // dispatch_gemm_residual (launcher)
};

struct Call {
    Family      family = Family::MixedGemm;
    std::string weight;    // "int8" or "int4"
    int         arch = 0;  // 70, 75 or 80
    // Main path: "NoBias", "Bias", "BiasReLU", "BiasMwGelu", "BiasSilu".
    // Residual: "<activation>,<binary>,<unary>", e.g. "SiLu,plus,ReLu".
    std::string epilogue;
    int         cta_m = 0, cta_n = 0, cta_k = 0;
    int         warp_m = 0, warp_n = 0, warp_k = 0;
    int         stages = 0;

    const void* A             = nullptr;
    const void* B             = nullptr;
    const void* weight_scales = nullptr;
    const void* biases        = nullptr;  // residual: bias
    const void* residual      = nullptr;
    void*       C             = nullptr;
    int         m = 0, n = 0, k = 0;
    int         bias_stride = 0;
    morwen::CutlassGemmConfig gemm_config{};  // main path only
    char*        workspace       = nullptr;
    size_t       workspace_bytes = 0;
    cudaStream_t stream          = nullptr;
    int*         occupancy       = nullptr;  // main path: non-null is a probe

    bool probe() const { return occupancy != nullptr; }
};

// Forget every record, answer 1 to every probe, do nothing else.
void reset();
std::vector<Call> calls();

// The occupancy a probe stores.
void set_occupancy(std::function<int(const Call&)> answer);
// Runs after each call is recorded (and before a probe stores its answer);
// may throw to stand for a failing launcher.
void set_action(std::function<void(const Call&)> action);

// Used by the recording definitions: records the call, runs the action and
// returns the occupancy answer.
int record(const Call& call);

}  // namespace mwseam

namespace mwseam {

// Arguments of one direct call of the residual selector
// dispatch_gemm_residual<half_t, weight, arch, ActivationOp>.
struct ResidualSelectorCall {
    std::string               weight = "int8";
    int                       arch   = 80;
    bool                      silu   = false;  // ActivationOp SiLu, else Identity
    morwen::CutlassGemmConfig gemm_config{};
    const void*               A             = nullptr;
    const void*               B             = nullptr;
    const void*               weight_scales = nullptr;
    const void*               bias          = nullptr;
    const void*               residual      = nullptr;
    void*                     C             = nullptr;
    int                       m = 0, n = 0, k = 0;
    std::string               binary_op = "plus";
    std::string               unary_op  = "identity";
    char*                     workspace       = nullptr;
    size_t                    workspace_bytes = 0;
    cudaStream_t              stream          = nullptr;
};

void call_residual_selector(const ResidualSelectorCall& call);

}  // namespace mwseam
