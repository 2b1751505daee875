// The runner's own device queries through the device stand-in, and the
// library as built (every launcher family has its kernels).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"

namespace {

using cutlass::half_t;
using mwtest::message_of;
using int4w = cutlass::integer_subbyte<4, false>;

class GemmRunner: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        // The thread's logger makes its own cudaGetDevice call at first use.
        morwen::Logger::getLogger();
    }
};

template <typename W>
void construct()
{
    morwen::CutlassFpAIntBGemmRunner<half_t, W> runner;
}

TEST_F(GemmRunner, ConstructorQueriesFailingOneAtATime)
{
    const std::regex form(R"(\[MW\]\[ERROR\] CUDA runtime error: <unknown> ([a-zA-Z_/]+\.h):(\d+) \n)");
    struct Case {
        const char* function;
        int         nth;
        const char* file;  // the check that reports it
        int         attribute_calls;
    };
    // The runner's own cudaGetDevice, the SM version's three queries, then
    // the multiprocessor count.
    const Case cases[] = {
        {"cudaGetDevice", 1, "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h", 0},
        {"cudaGetDevice", 2, "utils/cuda_utils.h", 0},
        {"cudaDeviceGetAttribute", 1, "utils/cuda_utils.h", 1},
        {"cudaDeviceGetAttribute", 2, "utils/cuda_utils.h", 2},
        {"cudaDeviceGetAttribute", 3, "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h", 3},
    };
    int runner_lines[2] = {0, 0};
    for (const Case& c : cases) {
        for (int weight = 0; weight < 2; ++weight) {
            mwsi_reset();
            mwsi_fail_call(c.function, c.nth, cudaErrorInvalidDevice);
            const std::string msg = message_of(weight ? construct<int4w> : construct<unsigned char>);
            std::smatch       m;
            ASSERT_TRUE(std::regex_match(msg, m, form)) << msg;
            EXPECT_EQ(m[1].str(), c.file) << c.function << " #" << c.nth;
            EXPECT_EQ(mwsi_call_count("cudaDeviceGetAttribute"), c.attribute_calls) << c.function << " #" << c.nth;
            if (std::string(c.file).find("fpA_intB") != std::string::npos) {
                const int line = std::stoi(m[2]);
                EXPECT_GT(line, runner_lines[weight]) << "each check reports its own line";
                runner_lines[weight] = line;
            }
        }
    }
}

TEST_F(GemmRunner, QueriesPerCall)
{
    // Two cudaGetDevice and three attribute queries per runner; the int8
    // kernels are built, so the call then probes and launches one kernel.
    const std::string msg = message_of([] {
        morwen::gemm_fp16_int(nullptr, nullptr, nullptr, nullptr, 64, 4096, 4096, nullptr, 0, nullptr);
    });
    EXPECT_EQ(mwsi_call_count("cudaGetDevice"), 2);
    EXPECT_EQ(mwsi_call_count("cudaDeviceGetAttribute"), 3);
    EXPECT_EQ(msg, "<no exception>");
    EXPECT_EQ(mwsi::events_of_kind(MWSI_LAUNCH).size(), 1u);
}

TEST_F(GemmRunner, Int4AndResidualEntriesReachBuiltKernels)
{
    // The int4 kernels are built: the plain GEMM probes the nine Ampere
    // candidates and launches one.
    EXPECT_EQ(message_of([] {
                  morwen::gemm_fp16_int_bias_act<int4w>(nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt, 64,
                                                        4096, 4096, 0, nullptr, 0, nullptr);
              }),
              "<no exception>");
    EXPECT_EQ(mwsi::events_of_kind(MWSI_OCCUPANCY_QUERY).size(), 9u);
    EXPECT_EQ(mwsi::events_of_kind(MWSI_LAUNCH).size(), 1u);
    // The residual entry probes the main path's (built) int8 kernels first,
    // then its own checks refuse the null bias.
    EXPECT_EQ(message_of([] {
                  morwen::gemm_fp16_int_bias_act_residual<unsigned char>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                         nullptr, "silu", "plus", "relu", 64, 4096,
                                                                         4096, nullptr, 0, nullptr);
              }),
              "[MW Error][Residual block] bias must not be null");
    // Refusals above the launchers keep their own texts.
    mwsi_set_device_sm(0, 90);
    EXPECT_EQ(message_of([] {
                  morwen::gemm_fp16_int(nullptr, nullptr, nullptr, nullptr, 64, 4096, 4096, nullptr, 0, nullptr);
              }),
              "[MW Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM");
}

}  // namespace
