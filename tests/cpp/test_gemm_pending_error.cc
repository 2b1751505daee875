// A GEMM launch is judged by its own outcome. The runtime's last-error state
// also holds what an earlier failed call left unread (the caller's own
// cudaSetDevice, or a device query of a weight operator that the library
// turned into an exception): a valid GEMM after it must succeed, through
// the operators, the runner and the residual entry, for both weight types,
// and a launch the runtime refuses must still fail. The operators get CUDA
// tensors over host memory; the stand-in answers PyTorch's runtime calls.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/cuda/CUDAFunctions.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"

// PyTorch asks the driver (libcuda, absent here) whether a device has a
// primary context before its device guard switches to it; this is its hook
// for that question.
namespace c10::cuda::_internal {
void setHasPrimaryContext(bool (*func)(c10::DeviceIndex));
}

namespace {

using cutlass::half_t;
using mwtest::fake;
using mwtest::message_of;
using int4w = cutlass::integer_subbyte<4, false>;

const std::string kRunFailed = "[MW Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal";

constexpr int kM = 8, kN = 128, kK = 64;

// A CUDA tensor of device 0 over a host buffer that outlives it.
template <typename T>
at::Tensor cuda_view(std::vector<T>& data, std::vector<int64_t> sizes, at::ScalarType dtype)
{
    return at::from_blob(data.data(), sizes, [](void*) {}, at::TensorOptions().dtype(dtype).device(at::kCUDA, 0),
                         at::Device(at::kCUDA, 0));
}

class PendingError: public ::testing::Test {
protected:
    void SetUp() override
    {
        c10::cuda::_internal::setHasPrimaryContext([](c10::DeviceIndex) { return true; });
        mwsi_reset();
        // The thread's logger makes its own cudaGetDevice call at first use.
        morwen::Logger::getLogger();
    }

    std::vector<at::Half> x_ = std::vector<at::Half>(kM * kK, at::Half(0.0f));
    std::vector<int8_t>   w_ = std::vector<int8_t>(kK * kN, 0);
    std::vector<at::Half> s_ = std::vector<at::Half>(kN, at::Half(1.0f));
    std::vector<at::Half> o_ = std::vector<at::Half>(kM * kN, at::Half(0.0f));
};

struct Source {
    const char*           name;
    std::function<void()> leave_error;
};

struct Path {
    const char*           name;
    std::function<void()> run;
};

TEST_F(PendingError, ValidGemmAfterAnEarlierFailureSucceedsAndARefusedLaunchStillFails)
{
    const Source sources[] = {
        {"none", [] {}},
        {"the caller's cudaSetDevice(7), no device 7",
         [] { EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice); }},
        {"quant_weights' failing device query",
         [] {
             mwsi_fail_call("cudaGetDevice", 1, cudaErrorInvalidDevice);
             const std::string msg = message_of([] {
                 symmetric_quantize_last_axis_of_tensor(at::ones({kK, kN}, at::kHalf), at::kChar, false);
             });
             EXPECT_EQ(msg.rfind("[MW][ERROR] CUDA runtime error: <unknown> utils/cuda_utils.h:", 0), 0u) << msg;
         }},
        {"preprocess_weights' failing attribute query",
         [] {
             mwsi_fail_call("cudaDeviceGetAttribute", 1, cudaErrorInvalidDevice);
             const std::string msg =
                 message_of([] { preprocess_weights_cuda(at::zeros({kK, kN}, at::kChar), false); });
             EXPECT_EQ(msg.rfind("[MW][ERROR] CUDA runtime error: <unknown> utils/cuda_utils.h:", 0), 0u) << msg;
         }},
    };
    const at::Tensor x = cuda_view(x_, {kM, kK}, at::kHalf), w = cuda_view(w_, {kK, kN}, at::kChar),
                     s = cuda_view(s_, {kN}, at::kHalf), out = cuda_view(o_, {kM, kN}, at::kHalf);
    const half_t* A = fake<const half_t>(0x10000000);
    const half_t* scales = fake<const half_t>(0x30000000);
    const half_t* bias = fake<const half_t>(0x50000000);
    const half_t* residual = fake<const half_t>(0x60000000);
    half_t* C = fake<half_t>(0x40000000);
    const Path paths[] = {
        {"w8_a16_gemm, 8 rows", [&] { w8_a16_gemm_forward_cuda(x, w, s); }},
        {"w8_a16_gemm_", [&] { at::Tensor o = out; w8_a16_gemm_forward_cuda_(x, w, s, o, kM, kN, kK); }},
        {"runner, int8",
         [&] {
             morwen::CutlassFpAIntBGemmRunner<half_t, uint8_t>().gemm(A, fake<const uint8_t>(0x20000000), scales, C,
                                                                      kM, kN, kK, nullptr, 0, nullptr);
         }},
        {"runner, int4",
         [&] {
             morwen::CutlassFpAIntBGemmRunner<half_t, int4w>().gemm(A, fake<const int4w>(0x20000000), scales, C, kM,
                                                                    kN, kK, nullptr, 0, nullptr);
         }},
        {"residual entry, int8",
         [&] {
             morwen::gemm_fp16_int_bias_act_residual<uint8_t>(A, fake<const uint8_t>(0x20000000), scales, bias,
                                                              residual, C, "silu", "plus", "relu", kM, kN, kK,
                                                              nullptr, 0, nullptr);
         }},
        {"residual entry, int4",
         [&] {
             morwen::gemm_fp16_int_bias_act_residual<int4w>(A, fake<const int4w>(0x20000000), scales, bias, residual,
                                                            C, "identity", "multiply", "identity", kM, kN, kK,
                                                            nullptr, 0, nullptr);
         }},
    };
    for (const Source& source : sources) {
        for (const Path& path : paths) {
            SCOPED_TRACE(std::string(source.name) + " -> " + path.name);
            // A valid GEMM: one launch, which succeeds, and so does the call.
            mwsi_reset();
            source.leave_error();
            EXPECT_EQ(message_of(path.run), "<no exception>");
            auto launches = mwsi::events_of_kind(MWSI_LAUNCH);
            ASSERT_EQ(launches.size(), 1u);
            EXPECT_EQ(launches[0].result, cudaSuccess);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "nothing left pending";
            // The runtime refuses the launch: the call fails with the launchers' text.
            mwsi_reset();
            source.leave_error();
            mwsi_fail_call("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
            EXPECT_EQ(message_of(path.run), kRunFailed);
            launches = mwsi::events_of_kind(MWSI_LAUNCH);
            ASSERT_EQ(launches.size(), 1u);
            EXPECT_EQ(launches[0].result, cudaErrorLaunchOutOfResources);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the refusal is reported once";
        }
    }
}

}  // namespace
