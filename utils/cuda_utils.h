#pragma once

#include <cuda_runtime_api.h>

#include <string>

namespace morwen {

// Assertion helper: "[MW][ERROR] <message> Assertion fail: <file>:<line> \n".
[[noreturn]] void throwRuntimeError(const char* const file, int const line, const std::string& info = "");

[[noreturn]] void throwCudaError(const char* const file, int const line);

// CUDA status check. The status is deliberately not decoded: the text names
// "<unknown>" and the runtime's last-error state is left as the call left it.
template <typename T>
void check(T result, char const* const /*func*/, const char* const file, int const line)
{
    if (result) {
        throwCudaError(file, line);
    }
}

}  // namespace morwen

#define MW_CHECK_CUDA(call) ::morwen::check((call), #call, __FILE__, __LINE__)

#define MW_CHECK(cond, info)                                                                                           \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            ::morwen::throwRuntimeError(__FILE__, __LINE__, info);                                                     \
        }                                                                                                              \
    } while (0)

// Compute capability of the calling thread's current device as major * 10 + minor,
// read anew on every call.
inline int current_sm_version()
{
    int device = -1;
    MW_CHECK_CUDA(cudaGetDevice(&device));
    int major = 0;
    int minor = 0;
    MW_CHECK_CUDA(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device));
    MW_CHECK_CUDA(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device));
    return major * 10 + minor;
}
