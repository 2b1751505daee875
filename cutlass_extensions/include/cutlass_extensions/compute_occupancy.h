#pragma once

// Occupancy probe of one GEMM kernel type: how many CTAs of 128 threads with
// the kernel's whole shared storage as dynamic shared memory fit on one
// multiprocessor of the current device. The heuristic ranks candidate
// configurations by it; 0 means the configuration cannot run here.

#include <cuda_runtime_api.h>

#include "cutlass/device_kernel.h"

#include "utils/cuda_utils.h"

namespace morwen {

// Kernels of 48 KiB or more of dynamic shared memory must opt in before the
// runtime sizes them; a device that cannot grant that much answers the
// opt-in with cudaErrorInvalidValue, which is an answer here (occupancy 0),
// not a failure. Its sticky copy in the runtime's last-error state is
// cleared so that a later launch check does not report it.
//
// The opt-in's status is checked at line 41 and the occupancy query's at
// line 45 of this file; the texts of the checks carry those positions, so
// keep them there when editing above.
//
// Only the kernel's own type is a template argument: the block size, the
// shared-memory size and the entry function all come from it, so the probe
// and the launch can never disagree about them.
template <typename GemmKernel>
inline int compute_kernel_occupancy()
{
    int const smem_size = static_cast<int>(sizeof(typename GemmKernel::SharedStorage));
    int const threads   = GemmKernel::kThreadCount;
    if (smem_size >= (48 << 10)) {
        cudaError_t const status = cudaFuncSetAttribute(
            cutlass::Kernel<GemmKernel>, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_size);
        if (status == cudaErrorInvalidValue) {
            cudaGetLastError();
            return 0;
        }
        check(status, "cudaFuncSetAttribute", __FILE__, __LINE__);
    }
    int max_active_blocks = -1;
    cudaError_t const query = cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&max_active_blocks, cutlass::Kernel<GemmKernel>, threads, smem_size, cudaOccupancyDefault);
    check(query, "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", __FILE__, __LINE__);
    return max_active_blocks;
}

}  // namespace morwen
