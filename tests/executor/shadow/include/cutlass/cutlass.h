// Shadow of CUTLASS's cutlass/cutlass.h for kernels compiled for the host
// executor: the CUDA built-ins come from the runtime (threadIdx and the
// others, __syncthreads, the warp shuffles); the warp index is the calling
// fiber's, taken from lane 0 as the shuffle does; and a device-only path
// (CUTLASS_NOT_IMPLEMENTED, an assert that NDEBUG would silence) stops the
// launch with a diagnostic instead of doing nothing.
//
// The other canonical_* helpers and thread0() have host branches that return
// 0 or false for every thread; they are renamed away, so a kernel that
// reaches them does not compile.
#pragma once

#include <string>

#include "host_cuda.h"

#define canonical_warp_idx_sync canonical_warp_idx_sync_has_no_host_form
#define canonical_warp_idx canonical_warp_idx_has_no_host_form
#define canonical_lane_idx canonical_lane_idx_has_no_host_form
#define canonical_warp_group_idx canonical_warp_group_idx_has_no_host_form
#define thread0 thread0_has_no_host_form
#include_next <cutlass/cutlass.h>
#undef canonical_warp_idx_sync
#undef canonical_warp_idx
#undef canonical_lane_idx
#undef canonical_warp_group_idx
#undef thread0

#include "hostexec/shadow/instructions.h"

#undef CUTLASS_NOT_IMPLEMENTED
#define CUTLASS_NOT_IMPLEMENTED() \
  ::hostexec::fail(std::string("device-only path reached on the host: ") + __PRETTY_FUNCTION__)

// Barriers carry their call site, and a planted fault can remove them.
#undef __syncthreads
#define __syncthreads() ::hostexec::shadow::syncthreads(__FILE__, __LINE__)

namespace cutlass {

/// __shfl_sync(0xffffffff, threadIdx.x / 32, 0): every lane of the warp
/// takes part, at the kernel's call site.
CUTLASS_DEVICE
int canonical_warp_idx_sync(char const* file = __builtin_FILE(), int line = __builtin_LINE()) {
  int const mine = static_cast<int>(threadIdx.x) / NumThreadsPerWarp;
  int all[32];
  ::hostexec::warp_gather(mine, all, file, line);
  return all[0];
}

}  // namespace cutlass
