#pragma once

// The kernel launch of the main-path and the residual launchers: one kernel
// of an initialised adaptor on the caller's stream, judged by its own
// outcome. Included only by the launcher templates (kernel-launch syntax).

#include <cuda_runtime_api.h>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_arguments.h"

namespace morwen {
namespace launcher_detail {

// A <<<>>> launch reports only through the thread's last error, which also
// keeps whatever an earlier failed call left unread: the caller's
// cudaSetDevice to a missing device, or a device query that was already
// turned into an exception. That error is dropped just before the launch,
// after every call of this GEMM that reports through its own status, so the
// error read after it is the launch's. A sticky error (a faulted context)
// is not cleared by the read and still fails the launch.
template <typename Gemm>
void launch_gemm_kernel(Gemm const& gemm, cudaStream_t stream)
{
    using GemmKernel = typename Gemm::GemmKernel;
    (void)cudaGetLastError();
    cutlass::Kernel<GemmKernel><<<gemm.grid_shape(), Gemm::kThreadCount, Gemm::kSharedStorageSize, stream>>>(
        gemm.params());
    if (cudaGetLastError() != cudaSuccess) {
        throw_status("Failed to run cutlass fpA_intB gemm. Error: ", cutlass::Status::kErrorInternal);
    }
}

}  // namespace launcher_detail
}  // namespace morwen
