// The fused bias-activation-residual entry, linked with the recording
// launchers: the main path's no-bias probes, the choice, and the selection
// of one residual launcher by generation, operation names, stages and tile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"
#include "seam/seam_recorder.h"

namespace {

using cutlass::half_t;
using morwen::CutlassGemmConfig;
using morwen::CutlassTileConfig;
using morwen::SplitKKind;
using mwseam::Call;
using mwtest::fake;
using mwtest::message_of;
using int4w = cutlass::integer_subbyte<4, false>;

const half_t*        kA        = fake<const half_t>(0x1000);
const unsigned char* kB8       = fake<const unsigned char>(0x2000);
const int4w*         kB4       = fake<const int4w>(0x2000);
const half_t*        kScales   = fake<const half_t>(0x3000);
const half_t*        kBias     = fake<const half_t>(0x4000);
const half_t*        kResidual = fake<const half_t>(0x4800);
half_t*              kC        = fake<half_t>(0x5000);
char*                kWs       = fake<char>(0x6000);
const cudaStream_t   kStream   = fake<CUstream_st>(0x7000);

const std::string kNoConfig = "[MW Error] Heurisitc failed to find a valid config.";
const std::string kArchRefused =
    "[MW Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";

struct Request {
    std::string  weight     = "int8";
    std::string  activation = "identity";
    std::string  binary_op  = "plus";
    std::string  unary_op   = "identity";
    int          m = 64, n = 4096, k = 4096;
    const half_t* bias      = kBias;
    const half_t* residual  = kResidual;
    size_t       workspace_bytes = 0;
};

void run(const Request& r)
{
    if (r.weight == "int4") {
        morwen::gemm_fp16_int_bias_act_residual<int4w>(kA, kB4, kScales, r.bias, r.residual, kC, r.activation,
                                                       r.binary_op, r.unary_op, r.m, r.n, r.k, kWs,
                                                       r.workspace_bytes, kStream);
    }
    else {
        morwen::gemm_fp16_int_bias_act_residual<unsigned char>(kA, kB8, kScales, r.bias, r.residual, kC,
                                                               r.activation, r.binary_op, r.unary_op, r.m, r.n, r.k,
                                                               kWs, r.workspace_bytes, kStream);
    }
}

std::vector<Call> residual_calls()
{
    std::vector<Call> out;
    for (const Call& c : mwseam::calls()) {
        if (c.family == mwseam::Family::Residual) {
            out.push_back(c);
        }
    }
    return out;
}

class GemmResidual: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        mwseam::reset();
    }
    void TearDown() override { mwseam::reset(); }
};

TEST_F(GemmResidual, ProbesTheNoBiasKernelsThenLaunchesOneResidualKernel)
{
    struct Case {
        int sm;
        int arch;
        int probes;
    };
    const Case cases[] = {{70, 70, 3}, {75, 75, 3}, {79, 75, 3}, {80, 80, 9}, {86, 80, 9}, {89, 80, 9}};
    for (const Case& c : cases) {
        for (const std::string weight : {"int8", "int4"}) {
            SCOPED_TRACE("sm " + std::to_string(c.sm) + " " + weight);
            mwsi_set_device_sm(0, c.sm);
            mwseam::reset();
            Request r;
            r.weight = weight;
            run(r);
            const std::vector<Call> calls = mwseam::calls();
            ASSERT_EQ(calls.size(), static_cast<size_t>(c.probes + 1));
            for (int i = 0; i < c.probes; ++i) {
                const Call& p = calls[i];
                EXPECT_EQ(p.family, mwseam::Family::MixedGemm);
                EXPECT_TRUE(p.probe());
                EXPECT_EQ(p.epilogue, "NoBias");
                EXPECT_EQ(p.weight, weight);
                EXPECT_EQ(p.arch, c.arch);
                EXPECT_EQ(p.biases, kBias);  // the bias stands where the main path has its biases
                EXPECT_EQ(p.residual, nullptr);
                EXPECT_EQ(p.bias_stride, 0);
                EXPECT_EQ(p.C, kC);
            }
            const Call& launch = calls.back();
            EXPECT_EQ(launch.family, mwseam::Family::Residual);
            EXPECT_EQ(launch.weight, weight);
            EXPECT_EQ(launch.arch, c.arch);
            EXPECT_EQ(launch.epilogue, "Identity,plus,Identity");
            EXPECT_EQ(launch.A, kA);
            EXPECT_EQ(launch.weight_scales, kScales);
            EXPECT_EQ(launch.biases, kBias);
            EXPECT_EQ(launch.residual, kResidual);
            EXPECT_EQ(launch.C, kC);
            EXPECT_EQ(launch.m, 64);
            EXPECT_EQ(launch.n, 4096);
            EXPECT_EQ(launch.k, 4096);
            EXPECT_EQ(launch.workspace, kWs);
            EXPECT_EQ(launch.stream, kStream);
        }
    }
}

TEST_F(GemmResidual, OperationNamesSelectTheEpilogue)
{
    struct Name {
        const char* given;
        const char* functor;
    };
    const Name activations[] = {{"identity", "Identity"}, {"silu", "SiLu"}};
    const Name binaries[]    = {{"plus", "plus"}, {"multiply", "multiplies"}};
    const Name unaries[]     = {{"identity", "Identity"}, {"relu", "ReLu"}};
    for (int sm : {70, 75, 80}) {
        mwsi_set_device_sm(0, sm);
        for (const Name& a : activations) {
            for (const Name& b : binaries) {
                for (const Name& u : unaries) {
                    mwseam::reset();
                    Request r;
                    r.activation = a.given;
                    r.binary_op  = b.given;
                    r.unary_op   = u.given;
                    run(r);
                    const std::vector<Call> launched = residual_calls();
                    ASSERT_EQ(launched.size(), 1u);
                    EXPECT_EQ(launched[0].epilogue, std::string(a.functor) + "," + b.functor + "," + u.functor)
                        << "sm " << sm;
                }
            }
        }
    }
}

TEST_F(GemmResidual, Refusals)
{
    const std::string activation = "[MW Error][Unsupported activation for residual block] ";
    const std::string binary     = "[MW Error][Unsupported binary op for residual block] ";
    const std::string unary      = "[MW Error][Unsupported unary op after residual block] ";
    const std::string null_bias  = "[MW Error][Residual block] bias must not be null";
    const std::string null_res   = "[MW Error][Residual block] residual must not be null";
    struct Case {
        const char*   activation;
        const char*   binary_op;
        const char*   unary_op;
        const half_t* bias;
        const half_t* residual;
        std::string   message;
    };
    const Case cases[] = {
        // Only "identity" and "silu" have residual kernels.
        {"relu", "plus", "identity", kBias, kResidual, activation + "relu"},
        {"gelu", "plus", "identity", kBias, kResidual, activation + "gelu"},
        {"Identity", "plus", "identity", kBias, kResidual, activation + "Identity"},
        {"", "plus", "identity", kBias, kResidual, activation},
        {"relu", "add", "gelu", kBias, kResidual, activation + "relu"},
        // The binary operation is tested before the unary one.
        {"silu", "add", "gelu", kBias, kResidual, binary + "add"},
        {"silu", "multiplies", "identity", kBias, kResidual, binary + "multiplies"},
        {"silu", "", "identity", kBias, kResidual, binary},
        {"silu", "plus", "ReLU", kBias, kResidual, unary + "ReLU"},
        {"silu", "plus", "gelu", nullptr, nullptr, unary + "gelu"},
        // The kernel reads both: null is refused after the names.
        {"silu", "plus", "relu", nullptr, kResidual, null_bias},
        {"silu", "plus", "relu", nullptr, nullptr, null_bias},
        {"identity", "multiply", "identity", kBias, nullptr, null_res},
    };
    for (const Case& c : cases) {
        for (const std::string weight : {"int8", "int4"}) {
            mwseam::reset();
            Request r;
            r.weight     = weight;
            r.activation = c.activation;
            r.binary_op  = c.binary_op;
            r.unary_op   = c.unary_op;
            r.bias       = c.bias;
            r.residual   = c.residual;
            EXPECT_EQ(message_of([&] { run(r); }), c.message)
                << c.activation << " / " << c.binary_op << " / " << c.unary_op << " " << weight;
            EXPECT_TRUE(residual_calls().empty());
            EXPECT_EQ(mwseam::calls().size(), 9u) << "the probes run first";
        }
    }
}

TEST_F(GemmResidual, GenerationRefusals)
{
    Request bad_names;
    bad_names.activation = "gelu";
    bad_names.binary_op  = "add";
    bad_names.unary_op   = "gelu";
    struct Case {
        int         sm;
        std::string message;
        size_t      probes;
    };
    const Case cases[] = {
        // The main path serves 71 to 74 with Volta kernels; the residual path
        // has them for 70 only. The names are never looked at.
        {71, "[MW Error][Unsupported SM] 71", 3},
        {72, "[MW Error][Unsupported SM] 72", 3},
        {74, "[MW Error][Unsupported SM] 74", 3},
        // The first probe meets the arch dispatch's refusal.
        {69, kArchRefused, 0},
        {90, kArchRefused, 0},
    };
    for (const Case& c : cases) {
        mwsi_set_device_sm(0, c.sm);
        mwseam::reset();
        EXPECT_EQ(message_of([&] { run(bad_names); }), c.message) << "sm " << c.sm;
        EXPECT_EQ(mwseam::calls().size(), c.probes) << "sm " << c.sm;
        for (const Call& p : mwseam::calls()) {
            EXPECT_EQ(p.arch, 70);
        }
    }
}

TEST_F(GemmResidual, HeuristicFailureComesBeforeTheNames)
{
    Request r;
    r.k          = 96;
    r.activation = "gelu";
    r.binary_op  = "add";
    EXPECT_EQ(message_of([&] { run(r); }), kNoConfig);
    EXPECT_EQ(mwseam::calls().size(), 9u);
    EXPECT_TRUE(residual_calls().empty());
}

TEST_F(GemmResidual, SplitKChoiceKeepsItsTileAndStagesButRunsOneSlice)
{
    // The worked example's occupancies: with 1 MiB the heuristic picks the
    // 32-row tile with 3 stages and 4 slices.
    const std::vector<std::pair<int, int>> order = {{32, 2}, {32, 3}, {32, 4}, {64, 2}, {64, 3},
                                                    {64, 4}, {128, 2}, {128, 3}, {128, 4}};
    const std::vector<int>                 occ   = {4, 3, 2, 2, 2, 1, 1, 1, 1};
    for (size_t ws : {size_t{0}, size_t{1} << 20}) {
        mwseam::reset();
        mwseam::set_occupancy([&](const Call& c) {
            for (size_t i = 0; i < order.size(); ++i) {
                if (order[i].first == c.cta_m && order[i].second == c.stages) {
                    return occ[i];
                }
            }
            return 0;
        });
        Request r;
        r.workspace_bytes = ws;
        run(r);
        const std::vector<Call> launched = residual_calls();
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].cta_m, ws ? 32 : 128);
        EXPECT_EQ(launched[0].stages, ws ? 3 : 4);
        EXPECT_EQ(launched[0].workspace, kWs);
        EXPECT_EQ(launched[0].workspace_bytes, ws);
    }
}

TEST_F(GemmResidual, SelectorTileAndStageFallbacks)
{
    struct Case {
        int arch;
        int tile;
        int stage_count;
        int cta_m;
        int stages;
    };
    const Case cases[] = {
        {80, 3, 2, 32, 2}, {80, 5, 3, 64, 3}, {80, 7, 4, 128, 4},
        // Tiles without residual kernels run the 128-row shapes.
        {80, 0, 2, 128, 2}, {80, 1, 3, 128, 3}, {80, 2, 2, 128, 2}, {80, 4, 2, 128, 2}, {80, 6, 4, 128, 4},
        {80, 8, 2, 128, 2}, {80, -1, 2, 128, 2},
        // Ampere: any other stage count runs two stages.
        {80, 3, 5, 32, 2}, {80, 3, 0, 32, 2}, {80, 3, -1, 32, 2},
        // Volta and Turing: always two.
        {75, 5, 3, 64, 2}, {75, 7, 4, 128, 2}, {75, 0, 9, 128, 2}, {70, 3, 4, 32, 2}, {70, 6, 3, 128, 2},
    };
    for (const Case& c : cases) {
        for (const std::string weight : {"int8", "int4"}) {
            mwseam::reset();
            mwseam::ResidualSelectorCall call;
            call.weight      = weight;
            call.arch        = c.arch;
            call.silu        = true;
            call.gemm_config = CutlassGemmConfig{static_cast<CutlassTileConfig>(c.tile), SplitKKind::SerialSplitK, 3,
                                                 c.stage_count};
            call.A           = kA;
            call.B           = kB8;
            call.weight_scales = kScales;
            call.bias        = kBias;
            call.residual    = kResidual;
            call.C           = kC;
            call.m           = 8;
            call.n           = 256;
            call.k           = 128;
            call.binary_op   = "multiply";
            call.unary_op    = "relu";
            mwseam::call_residual_selector(call);
            const std::vector<Call> launched = residual_calls();
            ASSERT_EQ(launched.size(), 1u);
            const Call& l = launched[0];
            const std::string what = "arch " + std::to_string(c.arch) + " tile " + std::to_string(c.tile)
                                     + " stage_count " + std::to_string(c.stage_count) + " " + weight;
            EXPECT_EQ(l.arch, c.arch) << what;
            EXPECT_EQ(l.weight, weight) << what;
            EXPECT_EQ(l.cta_m, c.cta_m) << what;
            EXPECT_EQ(l.warp_m, c.cta_m) << what;
            EXPECT_EQ(l.cta_n, 128) << what;
            EXPECT_EQ(l.warp_n, 32) << what;
            EXPECT_EQ(l.stages, c.stages) << what;
            EXPECT_EQ(l.epilogue, "SiLu,multiplies,ReLu") << what;
        }
    }
}

TEST_F(GemmResidual, DebugTraceHasOnlyTheRunnerAndTheProbes)
{
    // Constructor, five levels per probe, destructor: nothing from the
    // member, the selector or the residual launch.
    struct Case {
        int    sm;
        size_t lines;
    };
    for (const Case& c : {Case{80, 1 + 5 * 9 + 1}, Case{75, 1 + 5 * 3 + 1}}) {
        mwsi_set_device_sm(0, c.sm);
        mwseam::reset();
        const mwtest::LoggedRun logged = mwtest::run_logged("DEBUG", [] { run(Request{}); });
        EXPECT_EQ(logged.error, "<no exception>");
        ASSERT_EQ(logged.lines.size(), c.lines) << "sm " << c.sm;
        EXPECT_NE(logged.lines.front().find("CutlassFpAIntBGemmRunner() [with"), std::string::npos);
        EXPECT_NE(logged.lines.back().find("~CutlassFpAIntBGemmRunner() [with"), std::string::npos);
        for (const std::string& l : logged.lines) {
            EXPECT_EQ(l.find("residual"), std::string::npos) << l;
        }
        EXPECT_EQ(residual_calls().size(), 1u);
    }
}

}  // namespace
