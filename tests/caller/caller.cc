// A program outside the library that calls its C++ entry points, built with
// the README's recipe (tests/python/test_readme.py). Beside the device
// stand-in the weight preparation runs for the modeled device and the GEMM
// calls run their host side to the launch, which the stand-in records
// without touching memory; the GEMM buffers therefore only need to exist.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

int main()
{
    int devices = 0;
    if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
        std::printf("no CUDA device\n");
        return 2;
    }
    const int m = 16, n = 128, k = 64;
    // Column j of the weight holds j + 1 at row 0: its scale is (j + 1) / 8 as int4.
    std::vector<__half> weight(k * n, __float2half(0.0f)), scales4(n);
    for (int j = 0; j < n; ++j) {
        weight[j] = __float2half(static_cast<float>(j + 1));
    }
    std::vector<int8_t>          b4(k * n / 2);
    std::vector<unsigned char>   b8(k * n);
    std::vector<cutlass::half_t> a(m * k), scales(n), bias(n), c(m * n);
    try {
        morwen::symmetric_quantize<__half, __half>(b4.data(), scales4.data(), weight.data(),
                                                   {static_cast<size_t>(k), static_cast<size_t>(n)},
                                                   morwen::QuantType::PACKED_INT4);
        morwen::gemm_fp16_int(a.data(), b8.data(), scales.data(), c.data(), m, n, k, nullptr, 0, nullptr);
        morwen::gemm_fp16_int_bias_act<cutlass::uint4b_t>(
            a.data(), reinterpret_cast<const cutlass::uint4b_t*>(b4.data()),
            reinterpret_cast<const cutlass::half_t*>(scales4.data()), bias.data(), c.data(), std::string("relu"), m, n,
            k, 0, nullptr, 0, nullptr);
    }
    catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    std::printf("scale of column 127: %g\n", __half2float(scales4[n - 1]));
    // The stand-in's count, when it is the runtime in this process: one
    // launch per GEMM call.
    using count_fn = int (*)(const char*);
    if (auto calls = reinterpret_cast<count_fn>(dlsym(RTLD_DEFAULT, "mwsi_call_count"))) {
        std::printf("launches: %d\n", calls("cudaLaunchKernel"));
    }
    std::printf("done\n");
    return 0;
}
