// A program outside the library that calls its C++ GEMM entry points, built
// with the README's recipe (tests/python/test_readme.py). Beside the device
// stand-in the calls run their host side to the launch, which the stand-in
// records without touching memory; the buffers therefore only need to exist.
#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

int main()
{
    int devices = 0;
    if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
        std::printf("no CUDA device\n");
        return 2;
    }
    const int                    m = 16, n = 128, k = 64;
    std::vector<cutlass::half_t> a(m * k), scales(n), bias(n), c(m * n);
    std::vector<unsigned char>   b(k * n);  // int8: k x n bytes; packed int4 uses the first k x n / 2
    try {
        morwen::gemm_fp16_int(a.data(), b.data(), scales.data(), c.data(), m, n, k, nullptr, 0, nullptr);
        const auto* b4 = reinterpret_cast<const cutlass::uint4b_t*>(b.data());
        morwen::gemm_fp16_int_bias_act<cutlass::uint4b_t>(a.data(), b4, scales.data(), bias.data(), c.data(),
                                                          std::string("relu"), m, n, k, 0, nullptr, 0, nullptr);
    }
    catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    // The stand-in's count, when it is the runtime in this process: one
    // launch per call.
    using count_fn = int (*)(const char*);
    if (auto calls = reinterpret_cast<count_fn>(dlsym(RTLD_DEFAULT, "mwsi_call_count"))) {
        std::printf("launches: %d\n", calls("cudaLaunchKernel"));
    }
    std::printf("done\n");
    return 0;
}
