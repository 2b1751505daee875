#pragma once

// The GPU the end-to-end tests run on, and the skip when there is none or it
// is of another generation than the kernels under test.

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

// Compute capability of device 0 as 10 x major + minor; 0 without a GPU.
inline int device_sm()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
        cudaGetLastError();
        return 0;
    }
    int major = 0, minor = 0;
    cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
    cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0);
    return major * 10 + minor;
}

#define REQUIRE_GENERATION(lo, hi)                                                                                   \
    do {                                                                                                             \
        const int sm_ = device_sm();                                                                                 \
        if (sm_ == 0) {                                                                                              \
            GTEST_SKIP() << "no CUDA GPU on this machine: kernels compile and link here but cannot run";             \
        }                                                                                                            \
        if (sm_ < (lo) || sm_ > (hi)) {                                                                              \
            GTEST_SKIP() << "these kernels serve SM " << (lo) << " to " << (hi) << ", the GPU is SM " << sm_;        \
        }                                                                                                            \
    } while (0)

