// The device stand-in itself: a real nvcc-compiled kernel is registered and
// launched through it, and failures are injected into its runtime calls.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "mw_standin.h"

namespace standin_test {

struct Payload {
    int   a;
    float b;
    char  c[8];
};

template <int N>
__global__ void probe_kernel(Payload p, int* out)
{
    if (out != nullptr) {
        out[threadIdx.x] = p.a + N;
    }
}

}  // namespace standin_test

namespace {

using mwsi::events;

class StandIn: public ::testing::Test {
protected:
    void SetUp() override { mwsi_reset(); }
};

TEST_F(StandIn, RecordsAnNvccCompiledLaunch)
{
    mwsi_set_first_arg_bytes(sizeof(standin_test::Payload));
    standin_test::Payload p{};
    p.a = 41;
    p.b = 2.5f;
    std::strcpy(p.c, "bytes");
    const auto stream = reinterpret_cast<cudaStream_t>(0x1234);
    standin_test::probe_kernel<3><<<dim3(7, 2, 1), dim3(128, 1, 1), 4096, stream>>>(p, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, MWSI_LAUNCH);
    EXPECT_EQ(std::string(ev[0].kernel_name),
              "void standin_test::probe_kernel<3>(standin_test::Payload, int*)");
    EXPECT_EQ(ev[0].grid[0], 7u);
    EXPECT_EQ(ev[0].grid[1], 2u);
    EXPECT_EQ(ev[0].grid[2], 1u);
    EXPECT_EQ(ev[0].block[0], 128u);
    EXPECT_EQ(ev[0].shared_bytes, 4096u);
    EXPECT_EQ(ev[0].stream, stream);
    EXPECT_EQ(ev[0].result, cudaSuccess);
    ASSERT_EQ(ev[0].arg_size, sizeof(standin_test::Payload));
    EXPECT_EQ(std::memcmp(ev[0].arg_bytes, &p, sizeof(p)), 0);
}

TEST_F(StandIn, KnowsTheImagesOfTheModule)
{
    const void* f = reinterpret_cast<const void*>(&standin_test::probe_kernel<3>);
    int         images[8];
    const int   n = mwsi_kernel_images(f, images, 8);
    std::vector<int> got(images, images + n);
    EXPECT_EQ(got, (std::vector<int>{75, 80, 86, 89, 90}));
}

TEST_F(StandIn, LaunchFailuresOfAnImpossibleLaunch)
{
    struct Case {
        const char* what;
        int         sm;
        dim3        grid;
        dim3        block;
        size_t      shared;
        cudaError_t expected;
    };
    const Case cases[] = {
        {"fine", 80, dim3(1), dim3(128), 0, cudaSuccess},
        {"sm 8.6 runs the sm_86 image", 86, dim3(1), dim3(128), 0, cudaSuccess},
        {"no image for 7.0", 70, dim3(1), dim3(128), 0, cudaErrorNoKernelImageForDevice},
        {"empty grid", 80, dim3(0), dim3(128), 0, cudaErrorInvalidConfiguration},
        {"too many threads", 80, dim3(1), dim3(2048), 0, cudaErrorInvalidConfiguration},
        {"shared memory past the default limit", 80, dim3(1), dim3(128), 48 * 1024 + 1, cudaErrorInvalidValue},
    };
    for (const Case& c : cases) {
        mwsi_reset();
        mwsi_set_device_sm(0, c.sm);
        standin_test::probe_kernel<1><<<c.grid, c.block, c.shared>>>(standin_test::Payload{}, nullptr);
        EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what << ": the error is cleared once read";
    }
}

TEST_F(StandIn, SharedMemoryAttributeAndOccupancy)
{
    const void* f = reinterpret_cast<const void*>(&standin_test::probe_kernel<2>);
    // sm 80 model: 163 KiB opt-in per block, 164 KiB per SM, 1 KiB reserved per block.
    EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize, 164 * 1024), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize, 98560), cudaSuccess);

    int blocks = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, 128, 98560, 0), cudaSuccess);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, 128, 49408, 0), cudaSuccess);
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, 128, 0, 0), cudaSuccess);
    EXPECT_EQ(blocks, 16);  // 2048 threads / 128
    mwsi_set_occupancy(f, 5);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, 128, 0, 0), cudaSuccess);
    EXPECT_EQ(blocks, 5);
    mwsi_set_occupancy(nullptr, 0);
    mwsi_set_occupancy(f, -1);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, 128, 0, 0), cudaSuccess);
    EXPECT_EQ(blocks, 0);

    const auto ev = events();
    ASSERT_EQ(ev.size(), 7u);  // two attribute calls, five occupancy queries
    EXPECT_EQ(ev[0].kind, MWSI_FUNC_SET_ATTRIBUTE);
    EXPECT_EQ(ev[0].result, cudaErrorInvalidValue);
    EXPECT_EQ(ev[1].kind, MWSI_FUNC_SET_ATTRIBUTE);
    EXPECT_EQ(ev[1].value, 98560);
    EXPECT_EQ(ev[2].kind, MWSI_OCCUPANCY_QUERY);
    EXPECT_EQ(std::string(ev[2].kernel_name), "void standin_test::probe_kernel<2>(standin_test::Payload, int*)");
}

TEST_F(StandIn, NoImageForTheDeviceFailsQueriesToo)
{
    const void* f = reinterpret_cast<const void*>(&standin_test::probe_kernel<2>);
    mwsi_set_device_sm(0, 70);
    int blocks = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, 128, 0, 0),
              cudaErrorNoKernelImageForDevice);
    EXPECT_EQ(blocks, -1);
    EXPECT_EQ(cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024),
              cudaErrorNoKernelImageForDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
}

TEST_F(StandIn, DevicesAndInjectedFailures)
{
    // Linked ahead of libcudart, the stand-in is what the runtime calls reach.
    EXPECT_EQ(mwsi_set_device_count(2), 0);
    EXPECT_EQ(mwsi_set_device_sm(1, 75), 0);
    EXPECT_EQ(mwsi_set_device_sm(2, 75), -1) << "no device 2";
    int dev = -1;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
    EXPECT_EQ(dev, 1);
    int major = 0, minor = 0, sms = 0;
    cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, dev);
    cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, dev);
    cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev);
    EXPECT_EQ(major * 10 + minor, 75);
    EXPECT_EQ(sms, 40);
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);

    // The current device is per thread.
    int other = -1;
    std::thread([&] { cudaGetDevice(&other); }).join();
    EXPECT_EQ(other, 0);

    mwsi_fail_call("cudaDeviceGetAttribute", 2, cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    EXPECT_EQ(mwsi_call_count("cudaDeviceGetAttribute"), 6);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");

    char* p = reinterpret_cast<char*>(0x1000);
    EXPECT_EQ(cudaMemsetAsync(p, 0, 64, nullptr), cudaSuccess);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, MWSI_MEMSET);
    EXPECT_EQ(ev[0].ptr, p);
    EXPECT_EQ(ev[0].count, 64u);
}

}  // namespace
