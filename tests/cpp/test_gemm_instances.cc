// All 75 int8 instances, reached through the runner's dispatch on the device
// stand-in: every (generation, tile, stages, epilogue) gets a kernel of its
// own with the table's shared memory and opt-in, in probe and launch mode,
// and carries device images for every built generation.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "gemm_config_table.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"

namespace {

using cutlass::half_t;
using morwen::CutlassGemmConfig;
using morwen::CutlassTileConfig;
using mwtest::fake;
using mwtest::message_of;

using Runner = morwen::CutlassFpAIntBGemmRunner<half_t, uint8_t>;

using mwtest::Config;
using mwtest::kConfigs;
using mwtest::tile_of;

// One SM version per generation, and the two other Ampere parts.
int sm_of(const std::string& arch, int variant)
{
    // arch is a mangled class name, its length followed by the name. variant matters just for the
    // Ampere string, where 0, 1 and 2 give 80, 86 and 89; a string other than the first two is
    // taken as Ampere.
    if (arch == "4Sm70") return 70;
    if (arch == "4Sm75") return 75;
    return variant == 0 ? 80 : variant == 1 ? 86 : 89;
}

// The values index kTagNames and kOutputOps and bound the loop over epilogues, so the three must
// keep the same order.
enum Tag { NoBias, Bias, BiasReLU, BiasGelu, BiasSilu };
const char* const kTagNames[] = {"NoBias", "Bias", "BiasReLU", "BiasMwGelu", "BiasSilu"};
// How each output operator appears in the kernel's mangled name (its
// operator, and the scale kind that follows it).
const char* const kOutputOps[][2] = {
    {"17LinearCombinationI", "9ScaleType4KindE0E"},
    {"17LinearCombinationI", "9ScaleType4KindE1E"},
    {"21LinearCombinationReluI", "9ScaleType4KindE1E"},
    {"24LinearCombinationGenericINS", "17GELU_taylor_fixed"},
    {"24LinearCombinationGenericINS", "4SiLu"},
};

// Turns the run-time tag into the epilogue template argument, which has to be fixed at compile
// time, hence one call per case. A non-null occupancy asks for a probe and a null one for a
// launch. The pointers are made-up addresses and must not be dereferenced on the host.
void dispatch(Runner& runner, Tag tag, const CutlassGemmConfig& config, int* occupancy)
{
    const half_t*  A      = fake<const half_t>(0x10000000);
    const uint8_t* B      = fake<const uint8_t>(0x20000000);
    const half_t*  scales = fake<const half_t>(0x30000000);
    const half_t*  bias   = tag == NoBias ? nullptr : fake<const half_t>(0x50000000);
    half_t*        C      = fake<half_t>(0x40000000);
    const auto     stream = reinterpret_cast<cudaStream_t>(0x5150);
    // The launch checks below derive the expected grid from these sizes, so change them together.
    const int      m = 1000, n = 4096, k = 4096;
    switch (tag) {
        case NoBias:
            runner.dispatch_to_arch<morwen::EpilogueOpNoBias>(A, B, scales, bias, C, m, n, k, 0, config, nullptr, 0,
                                                              stream, occupancy);
            break;
        case Bias:
            runner.dispatch_to_arch<morwen::EpilogueOpBias>(A, B, scales, bias, C, m, n, k, 0, config, nullptr, 0,
                                                            stream, occupancy);
            break;
        case BiasReLU:
            runner.dispatch_to_arch<morwen::EpilogueOpBiasReLU>(A, B, scales, bias, C, m, n, k, 0, config, nullptr,
                                                                0, stream, occupancy);
            break;
        case BiasGelu:
            runner.dispatch_to_arch<morwen::EpilogueOpBiasMwGelu>(A, B, scales, bias, C, m, n, k, 0, config, nullptr,
                                                                  0, stream, occupancy);
            break;
        case BiasSilu:
            runner.dispatch_to_arch<morwen::EpilogueOpBiasSilu>(A, B, scales, bias, C, m, n, k, 0, config, nullptr,
                                                                0, stream, occupancy);
            break;
    }
}

using mwsi::events;

class GemmInstances: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        morwen::Logger::getLogger();
    }
};

// For each table row, epilogue and SM version, the test probes and then launches through dispatch,
// and reads what happened from the recorded events. The mangled kernel name ties the two halves
// together and identifies the instance.
TEST_F(GemmInstances, EveryInstanceThroughTheDispatch)
{
    std::map<std::string, std::string> kernel_of;  // kernel name -> instance
    for (const Config& cfg : kConfigs) {
        for (int tag = NoBias; tag <= BiasSilu; ++tag) {
            const int variants = std::string(cfg.arch) == "4Sm80" ? 3 : 1;
            for (int variant = 0; variant < variants; ++variant) {
                const int         sm = sm_of(cfg.arch, variant);
                const std::string instance = std::string(cfg.arch) + "/" + std::to_string(cfg.tm) + "/"
                                             + std::to_string(cfg.stages) + "/" + kTagNames[tag] + " on sm "
                                             + std::to_string(sm);
                SCOPED_TRACE(instance);
                // Each round indexes events from 0, so leftovers of the previous round must go.
                // The SM version is set before the Runner is constructed, which works whether the
                // runner reads it then or at dispatch.
                mwsi_reset();
                mwsi_set_device_sm(0, sm);
                mwsi_set_occupancy(nullptr, 2);
                Runner            runner;
                CutlassGemmConfig config{};
                config.tile        = tile_of(cfg.tm);
                config.stage_count = cfg.stages;
                config.k_slices    = 1;

                // Probe: the opt-in (large kernels only), then the query.
                // No image holds a Volta body (CUDA 13 cannot build sm_70),
                // so on 7.0 the runtime already refuses the first of them.
                const bool volta     = sm == 70;
                int        occupancy = -1;
                const std::string probe = message_of([&] { dispatch(runner, Tag(tag), config, &occupancy); });
                if (volta) {
                    // The text includes where in the header the failing call stands: 41 for the
                    // opt-in, 45 for the query. Moving those calls within compute_occupancy.h
                    // changes the expected text.
                    EXPECT_EQ(probe, std::string("[MW][ERROR] CUDA runtime error: <unknown> "
                                                 "cutlass_extensions/include/cutlass_extensions/compute_occupancy.h:")
                                         + (cfg.opt_in ? "41" : "45") + " \n");
                    EXPECT_EQ(occupancy, -1);
                }
                else {
                    ASSERT_EQ(probe, "<no exception>");
                    EXPECT_EQ(occupancy, 2);
                }
                auto ev = events();
                // A large kernel leaves an opt-in and a query. A small one leaves the query alone,
                // and a large one on 7.0 leaves just the refused opt-in. A wrong count must stop
                // the test, as ev[0] and ev.back() are read next.
                ASSERT_EQ(ev.size(), cfg.opt_in && !volta ? 2u : 1u);
                if (cfg.opt_in) {
                    EXPECT_EQ(ev[0].kind, MWSI_FUNC_SET_ATTRIBUTE);
                    EXPECT_EQ(ev[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
                    EXPECT_EQ(ev[0].value, cfg.smem);
                    EXPECT_EQ(ev[0].result, volta ? cudaErrorNoKernelImageForDevice : cudaSuccess);
                }
                // For a large kernel on 7.0 this is the failed opt-in and not a query, so the
                // query fields are checked under the condition below; its kernel name and function
                // are still used further down.
                const mwsi_event& query = ev.back();
                if (!cfg.opt_in || !volta) {
                    EXPECT_EQ(query.kind, MWSI_OCCUPANCY_QUERY);
                    EXPECT_EQ(query.result, volta ? cudaErrorNoKernelImageForDevice : cudaSuccess);
                    EXPECT_EQ(query.shared_bytes, static_cast<size_t>(cfg.smem));
                    EXPECT_EQ(query.block[0], 128u);
                }
                const std::string name = query.kernel_name;
                EXPECT_NE(name.find("11GemmFpAIntB"), std::string::npos) << name;
                // In the mangled name, Lb1E is a template argument of true directly after the
                // architecture, and 9GemmShapeILi32ELi128ELi64E spells GemmShape<32, 128, 64>.
                EXPECT_NE(name.find(std::string(cfg.arch) + "ELb1EEEEEvNT_6ParamsE"), std::string::npos) << name;
                EXPECT_NE(name.find("9GemmShapeILi" + std::to_string(cfg.tm) + "ELi128ELi64EEE"), std::string::npos)
                    << name;
                // Both parts are needed: NoBias and Bias share LinearCombination and differ in the
                // scale kind, 0 against 1, while the GELU and SiLU cases share the generic
                // operator and differ in the activation.
                EXPECT_NE(name.find(kOutputOps[tag][0]), std::string::npos) << name;
                EXPECT_NE(name.find(kOutputOps[tag][1]), std::string::npos) << name;

                // Every kernel is in all five images; the generation gate
                // decides which of them hold a body.
                int images[8] = {};
                const int count = mwsi_kernel_images(query.func, images, 8);
                EXPECT_EQ(std::vector<int>(images, images + count), (std::vector<int>{75, 80, 86, 89, 90}));

                // The key drops the SM suffix, because 80, 86 and 89 must reach the same kernel.
                const std::string key = instance.substr(0, instance.find(" on sm"));
                // emplace keeps an existing entry. A known name must then map to the same
                // instance, which catches two instances sharing a kernel; one instance with two
                // kernels would push the final count above 75.
                auto [it, fresh] = kernel_of.emplace(name, key);
                EXPECT_TRUE(fresh || it->second == key) << "shared with " << it->second;

                // Launch: the same kernel, opt-in in the adaptor when large;
                // on 7.0 the runtime refuses it as well.
                mwsi_reset();
                mwsi_set_device_sm(0, sm);
                // A large Volta kernel already fails its opt-in in the adaptor.
                const std::string launched = message_of([&] { dispatch(runner, Tag(tag), config, nullptr); });
                // The opt-in fails during initialisation, so no launch is recorded and the launch
                // checks are skipped. A small kernel on 7.0 has no opt-in and fails one step
                // later, when it is run, with the other message.
                if (volta && cfg.opt_in) {
                    EXPECT_EQ(launched,
                              "[MW Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: Error Internal");
                    ev = events();
                    ASSERT_EQ(ev.size(), 1u);
                    EXPECT_EQ(ev[0].kind, MWSI_FUNC_SET_ATTRIBUTE);
                    EXPECT_EQ(ev[0].result, cudaErrorNoKernelImageForDevice);
                    continue;
                }
                EXPECT_EQ(launched, volta ? "[MW Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal"
                                          : "<no exception>");
                ev = events();
                ASSERT_EQ(ev.size(), cfg.opt_in ? 2u : 1u);
                const mwsi_event& launch = ev.back();
                EXPECT_EQ(launch.kind, MWSI_LAUNCH);
                EXPECT_EQ(launch.result, volta ? cudaErrorNoKernelImageForDevice : cudaSuccess);
                EXPECT_EQ(std::string(launch.kernel_name), name);
                EXPECT_EQ(launch.shared_bytes, static_cast<size_t>(cfg.smem));
                // Rows are rounded up: 1000 rows take 32, 16 or 8 CTAs for tile heights 32, 64 and
                // 128. The columns are 4096 / 128 = 32, and a k_slices of 1 gives a depth of 1.
                EXPECT_EQ(launch.grid[0], static_cast<unsigned>((1000 + cfg.tm - 1) / cfg.tm));
                EXPECT_EQ(launch.grid[1], 32u);
                EXPECT_EQ(launch.grid[2], 1u);
            }
        }
    }
    // 75 is 15 table rows times 5 epilogues; the extra Ampere versions add none.
    EXPECT_EQ(kernel_of.size(), 75u) << "one kernel per instance";
}

TEST_F(GemmInstances, RefusedAboveAmpereAndWithoutDeepPipelines)
{
    CutlassGemmConfig config{};
    config.tile        = CutlassTileConfig::Tile32x128x64_Warp32x32x64;
    config.stage_count = 2;
    config.k_slices    = 1;
    int occupancy      = 0;

    mwsi_set_device_sm(0, 90);
    {
        Runner runner;
        // Dispatch refuses this generation before making a recorded runtime call, hence the event
        // count of 0 even though a probe was asked for.
        EXPECT_EQ(message_of([&] { dispatch(runner, NoBias, config, &occupancy); }),
                  "[MW Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM");
        EXPECT_EQ(mwsi_event_count(), 0);
    }
    mwsi_set_device_sm(0, 75);
    {
        Runner runner;
        // The tile stays as it was, and version 75 does accept it with 2 stages, so the stage
        // count alone causes this refusal.
        config.stage_count = 3;
        EXPECT_EQ(message_of([&] { dispatch(runner, Bias, config, &occupancy); }),
                  "[MW Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch 75 with "
                  "stages set to 3");
        EXPECT_EQ(mwsi_event_count(), 0);
    }
}

TEST_F(GemmInstances, WholeGemmOnAmpereParts)
{
    // gemm_fp16_int probes the nine Ampere candidates, then launches one.
    for (int sm : {80, 86, 89}) {
        SCOPED_TRACE(sm);
        mwsi_reset();
        mwsi_set_device_sm(0, sm);
        ASSERT_EQ(message_of([] {
                      morwen::gemm_fp16_int(fake<const half_t>(0x10000000), fake<const uint8_t>(0x20000000),
                                            fake<const half_t>(0x30000000), fake<half_t>(0x40000000), 1000, 4096,
                                            4096, nullptr, 0, nullptr);
                  }),
                  "<no exception>");
        int queries = 0, launches = 0;
        std::set<std::string> probed;
        for (const mwsi_event& e : events()) {
            queries += e.kind == MWSI_OCCUPANCY_QUERY;
            launches += e.kind == MWSI_LAUNCH;
            if (e.kind == MWSI_OCCUPANCY_QUERY) {
                probed.insert(e.kernel_name);
            }
            if (e.kind == MWSI_LAUNCH) {
                // Events come in call order, so probed holds just the kernels queried before this
                // launch; a kernel launched ahead of its probe would fail.
                EXPECT_TRUE(probed.count(e.kernel_name)) << "launches a probed kernel";
                // 86 and 89 also run the Sm80 kernels, so the expected name does not follow sm.
                EXPECT_NE(std::string(e.kernel_name).find("4Sm80ELb1"), std::string::npos);
                EXPECT_EQ(e.result, cudaSuccess);
            }
        }
        EXPECT_EQ(queries, 9);
        // Nine queries with nine distinct names mean that no candidate is probed twice.
        EXPECT_EQ(probed.size(), 9u);
        EXPECT_EQ(launches, 1);
    }
}

}  // namespace
