// CUDA's device built-ins for kernel source compiled with g++ and run by the
// fiber runtime (host_runtime.h). Include it before the kernel's headers.
//
// - threadIdx, blockIdx (uint3) and blockDim, gridDim (dim3) are macros for
//   the current fiber's values. They are defined after <cuda_runtime.h>,
//   whose prototypes use gridDim and blockDim as parameter names.
// - __syncthreads*, __shfl*_sync and __ldg take the kernel's call site (for
//   the runtime's diagnostics) through defaulted __builtin_FILE/LINE
//   arguments; __ldg is bounds- and alignment-checked against the registered
//   global buffers.
// - `extern __shared__ T name[];` inside a kernel: g++ sees an array of the
//   enclosing namespace with no storage. Turn the name into a call that
//   yields the current CTA's arena, before including the kernel:
//
//       namespace the_kernels_namespace { HOSTEXEC_EXTERN_SHARED(float, warp_sums) }
//       #define warp_sums HOSTEXEC_SHARED_ARRAY(warp_sums)
//       #include "the_kernel.h"
//       #undef warp_sums
//
//   The declaration then reads `extern float (*hostexec_extern_shared_warp_sums())[];`,
//   a block-scope redeclaration of that namespace-scope function (returning
//   a pointer to an array of unknown bound), and each use `warp_sums[i]`
//   reads `(*f())[i]`: the arena of the CTA whose thread runs.
#pragma once

#include <cuda_runtime.h>
#include <cuda_fp16.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "host_runtime.h"

namespace hostexec {
namespace cuda {

inline uint3 as_uint3(Dim3 d)
{
    return make_uint3(d.x, d.y, d.z);
}

inline dim3 as_dim3(Dim3 d)
{
    return dim3(d.x, d.y, d.z);
}

// shfl.sync's lane selection (PTX ISA): a segment of `width` lanes; a source
// outside the lane's segment (above it for bfly and down, below it for up)
// yields the lane's own value.
enum class Shfl { Idx, Up, Down, Bfly };

template <typename T>
T shfl(Shfl mode, unsigned mask, T v, int b, int width, const char* file, int line)
{
    static_assert(std::is_trivially_copyable<T>::value, "shuffles move bits");
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "shuffles move 32-bit values (64-bit ones in two halves)");
    const int l     = lane();
    const int lanes = std::min(32, static_cast<int>(block_dim().x * block_dim().y * block_dim().z) - 32 * warp());
    const unsigned present = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
    if ((mask & present) != present) {
        char m[16];
        std::snprintf(m, sizeof m, "0x%08x", mask);
        fail("unsupported shuffle: member mask " + std::string(m) + " leaves out lanes of the warp at " + file + ":" +
             std::to_string(line));
    }
    if (width <= 0 || width > 32 || (width & (width - 1)) != 0) {
        fail("shuffle width " + std::to_string(width) + " at " + std::string(file) + ":" + std::to_string(line));
    }
    T all[32];
    warp_exchange(&v, all, sizeof(T), file, line);
    const int segmask = 32 - width;
    const int min_l   = l & segmask;
    const int max_l   = min_l | (31 & ~segmask);
    int       j       = l;
    bool      ok      = true;
    switch (mode) {
        case Shfl::Idx: j = min_l | (b & 31 & ~segmask); ok = j <= max_l; break;
        case Shfl::Up: j = l - b; ok = j >= min_l; break;
        case Shfl::Down: j = l + b; ok = j <= max_l; break;
        case Shfl::Bfly: j = l ^ (b & 31); ok = j <= max_l; break;
    }
    if (!ok || j >= lanes) {
        j = l;
    }
    return all[j];
}

}  // namespace cuda
}  // namespace hostexec

#define threadIdx (::hostexec::cuda::as_uint3(::hostexec::thread_idx()))
#define blockIdx (::hostexec::cuda::as_uint3(::hostexec::block_idx()))
#define blockDim (::hostexec::cuda::as_dim3(::hostexec::block_dim()))
#define gridDim (::hostexec::cuda::as_dim3(::hostexec::grid_dim()))

inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    ::hostexec::syncthreads(file, line);
}

inline int __syncthreads_and(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return ::hostexec::syncthreads_and(predicate, file, line);
}

inline int __syncthreads_or(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return ::hostexec::syncthreads_or(predicate, file, line);
}

inline int __syncthreads_count(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    return ::hostexec::syncthreads_count(predicate, file, line);
}

template <typename T>
inline T __shfl_sync(unsigned mask, T v, int src_lane, int width = 32, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE())
{
    return ::hostexec::cuda::shfl(::hostexec::cuda::Shfl::Idx, mask, v, src_lane, width, file, line);
}

template <typename T>
inline T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = 32, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE())
{
    return ::hostexec::cuda::shfl(::hostexec::cuda::Shfl::Bfly, mask, v, lane_mask, width, file, line);
}

template <typename T>
inline T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = 32, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE())
{
    return ::hostexec::cuda::shfl(::hostexec::cuda::Shfl::Up, mask, v, static_cast<int>(delta), width, file, line);
}

template <typename T>
inline T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = 32, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE())
{
    return ::hostexec::cuda::shfl(::hostexec::cuda::Shfl::Down, mask, v, static_cast<int>(delta), width, file, line);
}

// bar.warp.sync: the lanes of the mask meet at one site (a warp collective).
inline void __syncwarp(unsigned mask = 0xffffffffu, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    ::hostexec::cuda::shfl(::hostexec::cuda::Shfl::Idx, mask, 0, 0, 32, file, line);
}

// A read-only global load: the whole object must lie in one registered
// buffer, at its natural alignment (a vector load of the same width).
template <typename T>
inline T __ldg(const T* p)
{
    static_assert(std::is_trivially_copyable<T>::value, "a load moves bits");
    ::hostexec::check_global(p, sizeof(T), alignof(T), false);
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

#define HOSTEXEC_EXTERN_SHARED(T, name)                                 \
    inline T (*hostexec_extern_shared_##name())[]                       \
    {                                                                   \
        return reinterpret_cast<T(*)[]>(::hostexec::shared_base());     \
    }
#define HOSTEXEC_SHARED_ARRAY(name) (*hostexec_extern_shared_##name())

// The unqualified min / max that CUDA declares for device code (CUTLASS's
// kernels call them on 64-bit integers); same-type overloads.
#define HOSTEXEC_MIN_MAX(T)                 \
    inline T min(T a, T b)                  \
    {                                       \
        return b < a ? b : a;               \
    }                                       \
    inline T max(T a, T b)                  \
    {                                       \
        return a < b ? b : a;               \
    }
HOSTEXEC_MIN_MAX(int)
HOSTEXEC_MIN_MAX(unsigned)
HOSTEXEC_MIN_MAX(long)
HOSTEXEC_MIN_MAX(unsigned long)
HOSTEXEC_MIN_MAX(long long)
HOSTEXEC_MIN_MAX(unsigned long long)
#undef HOSTEXEC_MIN_MAX
