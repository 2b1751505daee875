// The main GEMM path from the entry points down to the launcher, linked with
// the recording launchers: candidate probes, the heuristic's choice, the
// final launch, every dispatch refusal and the DEBUG signature traces.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"
#include "seam/seam_recorder.h"

namespace {

using cutlass::half_t;
using morwen::ActivationType;
using morwen::CutlassGemmConfig;
using morwen::CutlassTileConfig;
using morwen::SplitKKind;
using mwseam::Call;
using mwtest::fake;
using mwtest::message_of;
using int4w = cutlass::integer_subbyte<4, false>;

const half_t*        kA      = fake<const half_t>(0x1000);
const unsigned char* kB8     = fake<const unsigned char>(0x2000);
const int4w*         kB4     = fake<const int4w>(0x2000);
const half_t*        kScales = fake<const half_t>(0x3000);
const half_t*        kBias   = fake<const half_t>(0x4000);
half_t*              kC      = fake<half_t>(0x5000);
char*                kWs     = fake<char>(0x6000);
const cudaStream_t   kStream = fake<CUstream_st>(0x7000);

const std::string kArchRefused =
    "[MW Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";
const std::string kNoConfig = "[MW Error] Heurisitc failed to find a valid config.";

class GemmDispatch: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        mwseam::reset();
    }
    void TearDown() override { mwseam::reset(); }
};

std::vector<Call> probes(const std::vector<Call>& calls)
{
    std::vector<Call> out;
    for (const Call& c : calls) {
        if (c.probe()) {
            out.push_back(c);
        }
    }
    return out;
}

void plain_gemm(int m, int n, int k, char* ws = nullptr, size_t ws_bytes = 0)
{
    morwen::gemm_fp16_int(kA, kB8, kScales, kC, m, n, k, ws, ws_bytes, kStream);
}

// Occupancy answers by (CTA rows, stages).
std::function<int(const Call&)> occupancy_table(std::vector<std::pair<std::pair<int, int>, int>> table)
{
    return [table](const Call& c) {
        for (const auto& e : table) {
            if (e.first.first == c.cta_m && e.first.second == c.stages) {
                return e.second;
            }
        }
        return 0;
    };
}

// The worked example's occupancies, in candidate order on SM 80.
std::function<int(const Call&)> worked_example_occupancies()
{
    return occupancy_table({{{32, 2}, 4},
                            {{32, 3}, 3},
                            {{32, 4}, 2},
                            {{64, 2}, 2},
                            {{64, 3}, 2},
                            {{64, 4}, 1},
                            {{128, 2}, 1},
                            {{128, 3}, 1},
                            {{128, 4}, 1}});
}

TEST_F(GemmDispatch, ProbesEveryCandidateThenLaunchesOnce)
{
    struct Case {
        int sm;
        int arch;
        int probes;
    };
    const Case cases[] = {{70, 70, 3}, {72, 70, 3}, {74, 70, 3}, {75, 75, 3}, {79, 75, 3},
                          {80, 80, 9}, {86, 80, 9}, {89, 80, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE("sm " + std::to_string(c.sm));
        mwsi_reset();
        mwseam::reset();
        mwsi_set_device_sm(0, c.sm);
        plain_gemm(256, 1024, 512, kWs, 0);
        const std::vector<Call> calls = mwseam::calls();
        ASSERT_EQ(calls.size(), static_cast<size_t>(c.probes + 1));
        const std::vector<CutlassGemmConfig> candidates = morwen::get_candidate_configs(c.sm, true, false);
        std::vector<int*>                    pointers;
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& r = calls[i];
            EXPECT_EQ(r.family, mwseam::Family::MixedGemm);
            EXPECT_EQ(r.weight, "int8");
            EXPECT_EQ(r.arch, c.arch);
            EXPECT_EQ(r.epilogue, "NoBias");
            EXPECT_EQ(r.A, kA);
            EXPECT_EQ(r.B, kB8);
            EXPECT_EQ(r.weight_scales, kScales);
            EXPECT_EQ(r.biases, nullptr);
            EXPECT_EQ(r.C, kC);
            EXPECT_EQ(r.m, 256);
            EXPECT_EQ(r.n, 1024);
            EXPECT_EQ(r.k, 512);
            EXPECT_EQ(r.bias_stride, 0);
            EXPECT_EQ(r.workspace, kWs);
            EXPECT_EQ(r.workspace_bytes, 0u);
            EXPECT_EQ(r.stream, kStream);
            EXPECT_EQ(r.cta_n, 128);
            EXPECT_EQ(r.cta_k, 64);
            EXPECT_EQ(r.warp_m, r.cta_m);
            EXPECT_EQ(r.warp_n, 32);
            EXPECT_EQ(r.warp_k, 64);
            if (i < candidates.size()) {
                // Probes in candidate order, each into its own occupancy slot.
                EXPECT_TRUE(r.probe());
                EXPECT_EQ(r.gemm_config.tile, candidates[i].tile);
                EXPECT_EQ(r.gemm_config.stage_count, candidates[i].stage_count);
                EXPECT_EQ(r.stages, candidates[i].stage_count);
                EXPECT_EQ(r.cta_m, morwen::get_cta_shape_for_config(candidates[i].tile).cta_m);
                pointers.push_back(r.occupancy);
            }
            else {
                EXPECT_FALSE(r.probe());
            }
        }
        for (size_t i = 1; i < pointers.size(); ++i) {
            EXPECT_EQ(pointers[i], pointers[0] + i);
        }
    }
}

TEST_F(GemmDispatch, WorkedExamplesThroughTheRunner)
{
    struct Case {
        int               m;
        size_t            workspace_bytes;
        int               probes;  // every candidate is probed, skipped or not
        int               cta_m;
        int               stages;
        int               k_slices;
        SplitKKind        kind;
    };
    const Case cases[] = {
        {64, 0, 9, 128, 4, 1, SplitKKind::SplitKNone},
        {64, 1 << 20, 9, 32, 3, 4, SplitKKind::SerialSplitK},
        // m 16 fits the 32-row tile: the taller tiles are never scored.
        {16, 0, 9, 32, 4, 1, SplitKKind::SplitKNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("m " + std::to_string(c.m) + " workspace " + std::to_string(c.workspace_bytes));
        mwseam::reset();
        mwseam::set_occupancy(worked_example_occupancies());
        plain_gemm(c.m, 4096, 4096, kWs, c.workspace_bytes);
        const std::vector<Call> calls = mwseam::calls();
        ASSERT_EQ(calls.size(), static_cast<size_t>(c.probes + 1));
        const Call& launch = calls.back();
        ASSERT_FALSE(launch.probe());
        EXPECT_EQ(launch.cta_m, c.cta_m);
        EXPECT_EQ(launch.stages, c.stages);
        EXPECT_EQ(launch.gemm_config.stage_count, c.stages);
        EXPECT_EQ(launch.gemm_config.k_slices, c.k_slices);
        EXPECT_EQ(launch.gemm_config.split_k_kind, c.kind);
        EXPECT_EQ(launch.workspace_bytes, c.workspace_bytes);
    }
}

TEST_F(GemmDispatch, UnservedSmIsRefusedBeforeAnyProbe)
{
    for (int sm : {0, 61, 69, 90, 100}) {
        SCOPED_TRACE("sm " + std::to_string(sm));
        mwsi_reset();
        mwseam::reset();
        mwsi_set_device_sm(0, sm);
        EXPECT_EQ(message_of([] { plain_gemm(64, 4096, 4096); }), kArchRefused);
        EXPECT_EQ(message_of([] {
                      morwen::gemm_fp16_int_bias_act<int4w>(kA, kB4, kScales, kBias, kC, std::string("relu"), 64,
                                                            4096, 4096, 0, nullptr, 0, kStream);
                  }),
                  kArchRefused);
        EXPECT_TRUE(mwseam::calls().empty());
    }
}

TEST_F(GemmDispatch, HeuristicFailuresLaunchNothing)
{
    // k not a multiple of 64: every factor is invalid, after all nine probes.
    EXPECT_EQ(message_of([] { plain_gemm(64, 4096, 100); }), kNoConfig);
    EXPECT_EQ(probes(mwseam::calls()).size(), 9u);
    EXPECT_EQ(mwseam::calls().size(), 9u);

    // Every kernel too large for the device.
    mwseam::reset();
    mwseam::set_occupancy([](const Call&) { return 0; });
    EXPECT_EQ(message_of([] { plain_gemm(64, 4096, 4096); }), kNoConfig);
    EXPECT_EQ(mwseam::calls().size(), 9u);

    // A null workspace of 0 bytes never yields a split.
    mwseam::reset();
    plain_gemm(16, 128, 4096);
    EXPECT_EQ(mwseam::calls().back().gemm_config.k_slices, 1);
}

TEST_F(GemmDispatch, RunnerReadsTheCallingThreadsDevice)
{
    mwsi_set_device_count(2);
    mwsi_set_device_sm(1, 75);
    std::thread([] {
        cudaSetDevice(1);
        plain_gemm(64, 4096, 4096);
    }).join();
    const std::vector<Call> calls = mwseam::calls();
    ASSERT_EQ(calls.size(), 4u);
    for (const Call& c : calls) {
        EXPECT_EQ(c.arch, 75);
        EXPECT_EQ(c.stages, 2);
    }
}

TEST_F(GemmDispatch, LauncherFailuresPassUnchanged)
{
    mwseam::set_action([](const Call& c) {
        if (!c.probe()) {
            throw std::runtime_error("launcher says no");
        }
    });
    EXPECT_EQ(message_of([] { plain_gemm(64, 4096, 4096); }), "launcher says no");
    EXPECT_EQ(mwseam::calls().size(), 10u);
}

// ---------------------------------------------------------------------------
// Activations and epilogues
// ---------------------------------------------------------------------------

template <typename W>
void bias_act(const W* B, const half_t* biases, std::optional<std::string> activation, int bias_stride = 0)
{
    morwen::gemm_fp16_int_bias_act<W>(kA, B, kScales, biases, kC, std::move(activation), 64, 4096, 4096, bias_stride,
                                      nullptr, 0, kStream);
}

TEST_F(GemmDispatch, ActivationSelectsTheEpilogue)
{
    struct Case {
        std::optional<std::string> activation;
        bool                       with_bias;
        std::string                epilogue;
    };
    const Case cases[] = {
        {std::string("gelu"), true, "BiasMwGelu"}, {std::string("relu"), true, "BiasReLU"},
        {std::string("silu"), true, "BiasSilu"},   {std::string("identity"), true, "Bias"},
        {std::nullopt, true, "Bias"},              {std::nullopt, false, "NoBias"},
    };
    for (const Case& c : cases) {
        for (const std::string weight : {"int8", "int4"}) {
            SCOPED_TRACE(c.activation.value_or("<none>") + (c.with_bias ? " with bias " : " without bias ") + weight);
            mwseam::reset();
            const half_t* biases = c.with_bias ? kBias : nullptr;
            if (weight == "int8") {
                bias_act(kB8, biases, c.activation, 4096);
            }
            else {
                bias_act(kB4, biases, c.activation, 4096);
            }
            const std::vector<Call> calls = mwseam::calls();
            ASSERT_EQ(calls.size(), 10u);
            for (const Call& r : calls) {
                EXPECT_EQ(r.epilogue, c.epilogue);
                EXPECT_EQ(r.weight, weight);
                EXPECT_EQ(r.biases, biases);
                // The plain GEMM drops the stride; the bias epilogues keep it.
                EXPECT_EQ(r.bias_stride, c.with_bias ? 4096 : 0);
            }
        }
    }
}

const std::regex kRunnerAssertion(
    R"(\[MW\]\[ERROR\] (.*) Assertion fail: cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template\.h:\d+ \n)");

std::string assertion_text(const std::string& message)
{
    std::smatch m;
    if (!std::regex_match(message, m, kRunnerAssertion)) {
        return "<not the runner's assertion form: " + message + ">";
    }
    return m[1];
}

TEST_F(GemmDispatch, ActivationRefusals)
{
    const std::string kMustBeValid = "Activation type for fpA_intB must be valid.";
    const std::string kNullBias    = "Bias epilogue for fpA_intB needs a non-null biases pointer.";
    // Through the entry point: names are exact and case-sensitive.
    for (const char* name : {"GELU", "Relu", "", "swish"}) {
        EXPECT_EQ(assertion_text(message_of([&] { bias_act(kB8, kBias, std::string(name)); })), kMustBeValid)
            << name;
    }
    // Through the member, by value.
    struct Case {
        int         value;
        const half_t* biases;
        std::string text;
    };
    const Case cases[] = {
        {3, kBias, "Fused gated activations not supported"},
        {4, kBias, "Fused gated activations not supported"},
        {5, kBias, "Fused gated activations not supported"},
        {7, kBias, kMustBeValid},
        {8, kBias, "Invalid activation type."},
        {-1, kBias, "Invalid activation type."},
        // A bias epilogue reads the biases: null is refused, after the
        // activation checks.
        {0, nullptr, kNullBias},
        {1, nullptr, kNullBias},
        {2, nullptr, kNullBias},
        {6, nullptr, kNullBias},
        {3, nullptr, "Fused gated activations not supported"},
        {7, nullptr, kMustBeValid},
        {-1, nullptr, "Invalid activation type."},
    };
    for (const Case& c : cases) {
        mwseam::reset();
        const std::string msg = message_of([&] {
            morwen::CutlassFpAIntBGemmRunner<half_t, unsigned char> runner;
            runner.gemm_bias_act(kA, kB8, kScales, c.biases, kC, 64, 4096, 4096, 0,
                                 static_cast<ActivationType>(c.value), nullptr, 0, kStream);
        });
        EXPECT_EQ(assertion_text(msg), c.text) << "activation " << c.value;
        EXPECT_TRUE(mwseam::calls().empty()) << "activation " << c.value;
    }
    // The entry point with a name and no biases meets the same check.
    mwseam::reset();
    EXPECT_EQ(assertion_text(message_of([] { bias_act(kB4, nullptr, std::string("gelu")); })), kNullBias);
    EXPECT_EQ(assertion_text(message_of([] { bias_act(kB4, nullptr, std::string("GELU")); })), kMustBeValid);
    EXPECT_TRUE(mwseam::calls().empty());
}

// ---------------------------------------------------------------------------
// The dispatch levels called directly
// ---------------------------------------------------------------------------

template <typename arch>
void tile_dispatch(CutlassGemmConfig config, int* occupancy)
{
    morwen::dispatch_gemm_to_cutlass<half_t, unsigned char, arch, morwen::EpilogueOpNoBias>(
        kA, kB8, kScales, kBias, kC, 64, 4096, 4096, 8, kWs, 512, config, kStream, occupancy);
}

CutlassGemmConfig config(int tile, int stages, int k_slices = 1, int kind = 0)
{
    return CutlassGemmConfig{static_cast<CutlassTileConfig>(tile), static_cast<SplitKKind>(kind), k_slices, stages};
}

TEST_F(GemmDispatch, TileAndStageRefusals)
{
    const std::string tile_prefix = "[MW Error][fpA_intB][dispatch_gemm_to_cutlass] ";
    struct Case {
        int         tile;
        int         stages;
        std::string sm70, sm75, sm80;  // the text on each arch tag
    };
    const std::string undefined = tile_prefix + "gemm config undefined.";
    const std::string heuristic = tile_prefix + "gemm config should have already been set by heuristic.";
    const std::string invalid   = tile_prefix + "Config is invalid for mixed type GEMM.";
    const auto        stages    = [](int s) {
        return "[MW Error][dispatch_gemm_config] dispatch_gemm_config does not support stages " + std::to_string(s);
    };
    const auto not_built = [](int arch, int s) {
        return "[MW Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch "
               + std::to_string(arch) + " with stages set to " + std::to_string(s);
    };
    const std::string ok = "<no exception>";
    const Case        cases[] = {
        {0, 2, undefined, undefined, undefined},
        {0, 7, undefined, undefined, undefined},  // the tile is looked at first
        {1, 2, heuristic, heuristic, heuristic},
        {2, 2, invalid, invalid, invalid},
        {4, 2, invalid, invalid, invalid},
        {6, 3, invalid, invalid, invalid},
        {8, 2, invalid, invalid, invalid},
        {-1, 2, invalid, invalid, invalid},
        {3, 7, stages(7), stages(7), stages(7)},
        {5, 0, stages(0), stages(0), stages(0)},
        {7, 1, stages(1), stages(1), stages(1)},
        {3, 5, stages(5), stages(5), stages(5)},
        {3, -1, stages(-1), stages(-1), stages(-1)},
        {3, 3, not_built(70, 3), not_built(75, 3), ok},
        {7, 4, not_built(70, 4), not_built(75, 4), ok},
        {5, 2, ok, ok, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("tile " + std::to_string(c.tile) + " stages " + std::to_string(c.stages));
        for (int probe = 0; probe < 2; ++probe) {
            int  slot      = 77;
            int* occupancy = probe ? &slot : nullptr;
            mwseam::reset();
            EXPECT_EQ(message_of([&] { tile_dispatch<cutlass::arch::Sm70>(config(c.tile, c.stages), occupancy); }),
                      c.sm70);
            EXPECT_EQ(message_of([&] { tile_dispatch<cutlass::arch::Sm75>(config(c.tile, c.stages), occupancy); }),
                      c.sm75);
            EXPECT_EQ(message_of([&] { tile_dispatch<cutlass::arch::Sm80>(config(c.tile, c.stages), occupancy); }),
                      c.sm80);
            const size_t reached = (c.sm70 == ok) + (c.sm75 == ok) + (c.sm80 == ok);
            EXPECT_EQ(mwseam::calls().size(), reached);
            if (reached == 0 && probe) {
                EXPECT_EQ(slot, 77) << "a refusal writes no occupancy";
            }
        }
    }
}

TEST_F(GemmDispatch, AcceptedConfigurationsReachTheirLauncherUnchanged)
{
    struct Case {
        int tile;
        int stages;
        int cta_m;
    };
    const Case cases[] = {{3, 2, 32}, {5, 2, 64}, {7, 2, 128}, {3, 3, 32}, {5, 4, 64}, {7, 3, 128}, {7, 4, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE("tile " + std::to_string(c.tile) + " stages " + std::to_string(c.stages));
        mwseam::reset();
        int slot = 0;
        // Fields the levels do not read travel as they are.
        const CutlassGemmConfig cfg = config(c.tile, c.stages, 5, 0);
        if (c.stages == 2) {
            tile_dispatch<cutlass::arch::Sm70>(cfg, &slot);
            tile_dispatch<cutlass::arch::Sm75>(cfg, &slot);
        }
        tile_dispatch<cutlass::arch::Sm80>(cfg, nullptr);
        const std::vector<Call> calls = mwseam::calls();
        ASSERT_EQ(calls.size(), c.stages == 2 ? 3u : 1u);
        for (const Call& r : calls) {
            EXPECT_EQ(r.cta_m, c.cta_m);
            EXPECT_EQ(r.warp_m, c.cta_m);
            EXPECT_EQ(r.warp_n, 32);
            EXPECT_EQ(r.stages, c.stages);
            EXPECT_EQ(r.gemm_config.tile, cfg.tile);
            EXPECT_EQ(r.gemm_config.k_slices, 5);
            EXPECT_EQ(r.gemm_config.split_k_kind, SplitKKind::SplitKNone);
            EXPECT_EQ(r.biases, kBias);
            EXPECT_EQ(r.bias_stride, 8);
            EXPECT_EQ(r.workspace, kWs);
            EXPECT_EQ(r.workspace_bytes, 512u);
            EXPECT_EQ(r.stream, kStream);
        }
        EXPECT_EQ(calls.back().arch, 80);
        EXPECT_EQ(calls.back().occupancy, nullptr);
        if (c.stages == 2) {
            EXPECT_EQ(calls[0].arch, 70);
            EXPECT_EQ(calls[1].arch, 75);
            EXPECT_EQ(calls[0].occupancy, &slot);
        }
    }
}

TEST_F(GemmDispatch, ArchRefusalWinsOverConfigurationErrors)
{
    mwsi_set_device_sm(0, 90);
    morwen::CutlassFpAIntBGemmRunner<half_t, unsigned char> runner;
    int slot = 5;
    EXPECT_EQ(message_of([&] {
                  runner.dispatch_to_arch<morwen::EpilogueOpNoBias>(kA, kB8, kScales, nullptr, kC, 64, 4096, 4096, 0,
                                                                    config(0, 9), nullptr, 0, kStream, &slot);
              }),
              kArchRefused);
    EXPECT_EQ(slot, 5);
    EXPECT_TRUE(mwseam::calls().empty());
}

// ---------------------------------------------------------------------------
// DEBUG signature traces
// ---------------------------------------------------------------------------

// The function a trace line names: the word before the first '(' (the
// pretty name puts the return type first for functions).
std::string traced_function(const std::string& line)
{
    const std::string prefix = "[MW][DEBUG] ";
    if (line.rfind(prefix, 0) != 0) {
        return "<not a DEBUG line: " + line + ">";
    }
    // Keep the names outside template argument lists up to the parameter
    // list; "(Stages > 2)" inside the arguments is not a comparison to track.
    const std::string body = line.substr(prefix.size());
    std::string       plain;
    int               angle = 0;
    int               paren = 0;
    for (char ch : body) {
        if (angle == 0 && ch == '(') {
            break;
        }
        if (paren > 0) {
            paren += ch == '(' ? 1 : ch == ')' ? -1 : 0;
        }
        else if (ch == '(') {
            paren = 1;
        }
        else if (ch == '<') {
            ++angle;
        }
        else if (ch == '>') {
            --angle;
        }
        else if (angle == 0) {
            plain += ch;
        }
    }
    const size_t space = plain.rfind(' ');
    return space == std::string::npos ? plain : plain.substr(space + 1);
}

std::vector<std::string> traced_functions(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        out.push_back(traced_function(l));
    }
    return out;
}

const char* const kCtor   = "morwen::CutlassFpAIntBGemmRunner::CutlassFpAIntBGemmRunner";
const char* const kDtor   = "morwen::CutlassFpAIntBGemmRunner::~CutlassFpAIntBGemmRunner";
const char* const kGemm   = "morwen::CutlassFpAIntBGemmRunner::gemm";
const char* const kRun    = "morwen::CutlassFpAIntBGemmRunner::run_gemm";
const char* const kArch   = "morwen::CutlassFpAIntBGemmRunner::dispatch_to_arch";
const char* const kTile   = "morwen::dispatch_gemm_to_cutlass";
const char* const kConfig = "morwen::dispatch_gemm_config";
const char* const kStages = "morwen::dispatch_stages::dispatch";
const char* const kLaunch = "morwen::generic_mixed_gemm_kernelLauncher";

std::vector<std::string> expected_plain_trace(int dispatches)
{
    std::vector<std::string> out = {kCtor, kGemm, kRun};
    for (int i = 0; i < dispatches; ++i) {
        out.insert(out.end(), {kArch, kTile, kConfig, kStages, kLaunch});
    }
    out.push_back(kDtor);
    return out;
}

TEST_F(GemmDispatch, DebugTracePerPlainCall)
{
    struct Case {
        int    sm;
        size_t lines;
    };
    // Constructor, gemm, run_gemm, five levels per probe and for the launch,
    // destructor: 3 + 5 x 10 + 1 on SM 80, 3 + 5 x 4 + 1 on SM 75.
    for (const Case& c : {Case{80, 54}, Case{75, 24}}) {
        mwsi_set_device_sm(0, c.sm);
        mwseam::reset();
        const mwtest::LoggedRun run = mwtest::run_logged("DEBUG", [] { plain_gemm(64, 4096, 4096); });
        EXPECT_EQ(run.error, "<no exception>");
        EXPECT_EQ(run.lines.size(), c.lines) << "sm " << c.sm;
        EXPECT_EQ(traced_functions(run.lines), expected_plain_trace(c.sm == 80 ? 10 : 4)) << "sm " << c.sm;
        EXPECT_EQ(run.err, "");
    }
    // The specialisation that dispatches shows in its trace.
    mwsi_set_device_sm(0, 80);
    const mwtest::LoggedRun run = mwtest::run_logged("DEBUG", [] { plain_gemm(64, 4096, 4096); });
    ASSERT_EQ(run.lines.size(), 54u);
    EXPECT_NE(run.lines[6].find("2, void>::dispatch("), std::string::npos) << run.lines[6];
    EXPECT_NE(run.lines[11].find("std::enable_if<(Stages > 2)"), std::string::npos) << run.lines[11];
    EXPECT_NE(run.lines[11].find("Stages = 3"), std::string::npos) << run.lines[11];
    EXPECT_NE(run.lines[7].find("WeightType = unsigned char"), std::string::npos) << run.lines[7];
    EXPECT_NE(run.lines[7].find("cutlass::arch::Sm80"), std::string::npos) << run.lines[7];
    EXPECT_NE(run.lines[7].find("cutlass::gemm::GemmShape<32, 128, 64>"), std::string::npos) << run.lines[7];

    // At INFO nothing is printed.
    const mwtest::LoggedRun quiet = mwtest::run_logged("INFO", [] { plain_gemm(64, 4096, 4096); });
    EXPECT_TRUE(quiet.lines.empty());
}

TEST_F(GemmDispatch, DebugTraceEndsAtTheRefusingLevel)
{
    struct Case {
        int                      sm;
        CutlassGemmConfig        cfg;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {90, config(3, 2), {kArch}},
        {80, config(0, 2), {kArch, kTile}},
        {80, config(3, 9), {kArch, kTile, kConfig}},
        {75, config(3, 3), {kArch, kTile, kConfig, kStages}},
        {80, config(3, 3), {kArch, kTile, kConfig, kStages, kLaunch}},
    };
    for (const Case& c : cases) {
        mwsi_set_device_sm(0, c.sm);
        // Built on this thread, whose logger stays at INFO: only the
        // dispatch runs at DEBUG.
        morwen::CutlassFpAIntBGemmRunner<half_t, unsigned char> runner;
        const mwtest::LoggedRun run = mwtest::run_logged("DEBUG", [&] {
            int slot = 0;
            runner.dispatch_to_arch<morwen::EpilogueOpNoBias>(kA, kB8, kScales, nullptr, kC, 64, 4096, 4096, 0, c.cfg,
                                                              nullptr, 0, kStream, &slot);
        });
        EXPECT_EQ(traced_functions(run.lines), c.trace) << "sm " << c.sm << " tile " << static_cast<int>(c.cfg.tile);
    }
}

TEST_F(GemmDispatch, DestructorStillLogsWhenACallFails)
{
    mwseam::set_action([](const Call& c) {
        if (!c.probe()) {
            throw std::runtime_error("launch failed");
        }
    });
    const mwtest::LoggedRun run = mwtest::run_logged("DEBUG", [] { plain_gemm(64, 4096, 4096); });
    EXPECT_EQ(run.error, "launch failed");
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(traced_function(run.lines.back()), kDtor);
    EXPECT_EQ(traced_function(run.lines[run.lines.size() - 2]), kLaunch);
}

}  // namespace
