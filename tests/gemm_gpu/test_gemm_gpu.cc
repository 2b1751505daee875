// The int8 launchers on a real GPU: each configuration of the device's
// generation with each epilogue, against a host reference from the
// dequantized weights. Small-integer data with power-of-two scales make the
// plain, bias and ReLU results exact (compared for equality); GELU and SiLU
// get a tolerance. Split-k against unsplit, bias_stride 0 and n, partial
// tiles in m and n. The cases (gemm_cases.h) run through the host executor
// too (tests/executor/gemm), on machines without a GPU.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gpu_device.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "gemm_cases.h"

namespace {

using cutlass::half_t;
using cutlass::gemm::GemmShape;
using namespace gemm_cases;

// Owns device memory for the span of one launch and frees it on scope exit. The count is in
// elements, and download returns that many.
template <typename T>
struct Buffer {
    T*     ptr = nullptr;
    size_t count = 0;
    // A size of 0 still allocates one element, while count stays 0. A failed allocation is
    // recorded by EXPECT and does not stop the test.
    explicit Buffer(size_t n) : count(n) { EXPECT_EQ(cudaMalloc(&ptr, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess); }
    Buffer(const std::vector<T>& host) : Buffer(host.size()) { upload(host); }
    ~Buffer() { cudaFree(ptr); }
    void upload(const std::vector<T>& host) { cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice); }
    std::vector<T> download() const
    {
        std::vector<T> host(count);
        cudaMemcpy(host.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost);
        return host;
    }
};

using LaunchFn = void (*)(const half_t*, const uint8_t*, const half_t*, const half_t*, half_t*, int, int, int, int,
                          morwen::CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

// Only the tile height and the stage count vary; blocks are 128 columns by 64 deep and warps 32
// columns wide. The plain function pointer gives every instantiation one type, so they fit one
// table.
template <typename Arch, typename Tag, int TM, int Stages>
LaunchFn launcher()
{
    return &morwen::generic_mixed_gemm_kernelLauncher<half_t, uint8_t, Arch, Tag, GemmShape<TM, 128, 64>,
                                                      GemmShape<TM, 32, 64>, Stages>;
}

std::vector<half_t> run(LaunchFn f, const Problem& p, bool with_bias, int bias_stride, int k_slices)
{
    Buffer<half_t>  A(p.A), scales(p.scales), bias(p.bias), C(size_t(p.m) * p.n);
    // The conversion to uint8_t keeps the bit pattern: -1 becomes 255.
    Buffer<uint8_t> B(std::vector<uint8_t>(p.processed.begin(), p.processed.end()));
    Buffer<char>    ws(1 << 20);
    // 0xff bytes make each fp16 a NaN, and the checks count a NaN as bad, so an output the kernel
    // never wrote cannot pass.
    cudaMemset(C.ptr, 0xff, C.count * sizeof(half_t));
    morwen::CutlassGemmConfig config{};
    config.k_slices = k_slices;
    f(A.ptr, B.ptr, scales.ptr, with_bias ? bias.ptr : nullptr, C.ptr, p.m, p.n, p.k, bias_stride, config, ws.ptr,
      ws.count, nullptr, nullptr);
    // Waits for the kernel before C is read back and before the device buffers are freed, and
    // surfaces errors of the launch.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return C.download();
}

Run runner(LaunchFn f)
{
    return [f](const Problem& p, bool with_bias, int bias_stride, int k_slices) {
        return run(f, p, with_bias, bias_stride, k_slices);
    };
}

template <typename Arch, int TM, int Stages>
Config config(const char* name)
{
    // check_all indexes this list by Epilogue, so the order must stay NoBias, Bias, Relu, Gelu,
    // Silu.
    return {name,
            {runner(launcher<Arch, morwen::EpilogueOpNoBias, TM, Stages>()),
             runner(launcher<Arch, morwen::EpilogueOpBias, TM, Stages>()),
             runner(launcher<Arch, morwen::EpilogueOpBiasReLU, TM, Stages>()),
             runner(launcher<Arch, morwen::EpilogueOpBiasMwGelu, TM, Stages>()),
             runner(launcher<Arch, morwen::EpilogueOpBiasSilu, TM, Stages>())}};
}

TEST(GemmGpu, AmpereEveryConfigurationAndEpilogue)
{
    // The skip returns from the function it stands in, so the macro has to be in the test body
    // itself, ahead of the launches.
    REQUIRE_GENERATION(80, 89);
    using cutlass::arch::Sm80;
    check_all({config<Sm80, 32, 2>("Sm80/32/2"), config<Sm80, 32, 3>("Sm80/32/3"), config<Sm80, 32, 4>("Sm80/32/4"),
               config<Sm80, 64, 2>("Sm80/64/2"), config<Sm80, 64, 3>("Sm80/64/3"), config<Sm80, 64, 4>("Sm80/64/4"),
               config<Sm80, 128, 2>("Sm80/128/2"), config<Sm80, 128, 3>("Sm80/128/3"),
               config<Sm80, 128, 4>("Sm80/128/4")},
              device_sm());
}

TEST(GemmGpu, TuringEveryConfigurationAndEpilogue)
{
    REQUIRE_GENERATION(75, 79);
    using cutlass::arch::Sm75;
    check_all({config<Sm75, 32, 2>("Sm75/32/2"), config<Sm75, 64, 2>("Sm75/64/2"), config<Sm75, 128, 2>("Sm75/128/2")},
              device_sm());
}

TEST(GemmGpu, ReluOfTheSplitTotal)
{
    REQUIRE_GENERATION(75, 89);
    const int sm = device_sm();
    // The check runs two slices with bias_stride 0; its m 32 and n 128 fill exactly one 32 x 128
    // tile, so no partial tile takes part.
    check_relu_of_the_split_total(
        runner(sm >= 80 ? launcher<cutlass::arch::Sm80, morwen::EpilogueOpBiasReLU, 32, 2>()
                        : launcher<cutlass::arch::Sm75, morwen::EpilogueOpBiasReLU, 32, 2>()),
        sm);
}

}  // namespace
