#pragma once

// Host-side adaptor of one mixed-input GEMM kernel type: admission check,
// launch grid and k-slice derivation, split-k workspace check and clear,
// the kernel's dynamic shared-memory opt-in, and the parameter block. It
// launches nothing itself; the caller launches cutlass::Kernel<GemmKernel>
// with params() and the grid it holds.
//
// The slice rounding unit is one 128-bit access of the narrower operand: 16
// k elements for int8 weights, 32 for packed int4 (the larger of 128 / 16
// bits of A and 128 / 8 or 128 / 4 bits of B). Nothing here throws, logs,
// allocates or synchronises.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"

namespace cutlass {
namespace gemm {
namespace device {

template <typename GemmKernel_>
class GemmFpAIntBAdaptor {
 public:
  using GemmKernel = GemmKernel_;
  using Arguments = typename GemmKernel::Arguments;
  using Params = typename GemmKernel::Params;
  using ThreadblockShape = typename GemmKernel::ThreadblockShape;
  using ThreadblockSwizzle = typename GemmKernel::ThreadblockSwizzle;

  static constexpr int kThreadCount = GemmKernel::kThreadCount;
  static constexpr int kSharedStorageSize = static_cast<int>(sizeof(typename GemmKernel::SharedStorage));
  /// Above this, a kernel must opt in to its dynamic shared memory.
  static constexpr int kDefaultSharedMemoryLimit = 48 << 10;

  /// 128 bits of the narrower operand: 16 int8 or 32 int4 weights.
  static constexpr int kSliceRoundingUnit =
      128 / cutlass::sizeof_bits<typename GemmKernel::ElementB>::value >
              128 / cutlass::sizeof_bits<typename GemmKernel::ElementA>::value
          ? 128 / cutlass::sizeof_bits<typename GemmKernel::ElementB>::value
          : 128 / cutlass::sizeof_bits<typename GemmKernel::ElementA>::value;

  /// Launch grid and k extent of one slice. batch_count must be at least 1.
  /// The ceilings are taken in 64 bits: m, n or k near 2^31 would overflow
  /// the 32-bit sums; every result fits 32 bits again.
  static void tiled_shape(Arguments const& args, GemmCoord& grid, int& gemm_k_size) {
    int64_t const m = args.problem_size.m();
    int64_t const n = args.problem_size.n();
    int64_t const k = args.problem_size.k();
    int64_t const slices = args.batch_count;
    int64_t const grid_m = (m + ThreadblockShape::kM - 1) / ThreadblockShape::kM;
    int64_t const grid_n = (n + ThreadblockShape::kN - 1) / ThreadblockShape::kN;
    int64_t grid_k = slices;
    int64_t slice = (k + slices - 1) / slices;
    slice = (slice + kSliceRoundingUnit - 1) / kSliceRoundingUnit * kSliceRoundingUnit;
    // A k within 15 of 2^31 - 1 would round past the int range: cap the slice
    // at the largest whole unit below it (two slices then cover k).
    int64_t const max_slice = INT32_MAX / kSliceRoundingUnit * kSliceRoundingUnit;
    slice = slice > max_slice ? max_slice : slice;
    if (slice != 0) {
      grid_k = (k + slice - 1) / slice;
    }
    gemm_k_size = static_cast<int>(slice);
    grid = GemmCoord(static_cast<int>(grid_m), static_cast<int>(grid_n), static_cast<int>(grid_k));
  }

  /// Bytes of split-k workspace: one int32 semaphore per output tile when k
  /// is split, none otherwise. 64-bit product: grid_m alone may reach 2^26.
  static size_t get_workspace_size(Arguments const& args) {
    if (args.batch_count < 1) {
      return 0;
    }
    GemmCoord grid;
    int gemm_k_size = 0;
    tiled_shape(args, grid, gemm_k_size);
    if (grid.k() <= 1) {
      return 0;
    }
    return static_cast<size_t>(4) * static_cast<size_t>(grid.m()) * static_cast<size_t>(grid.n());
  }

  /// Grid limits, then the kernel's operand admission. Only mode 0 (one
  /// GEMM, k split serially) exists for this kernel.
  static Status can_implement(Arguments const& args) {
    if (args.mode != 0 || args.batch_count < 1 || args.problem_size.m() < 0 || args.problem_size.n() < 0 ||
        args.problem_size.k() < 0) {
      return Status::kErrorInvalidProblem;
    }
    GemmCoord grid;
    int gemm_k_size = 0;
    tiled_shape(args, grid, gemm_k_size);
    if (static_cast<uint32_t>(grid.n()) > 65535u || static_cast<uint32_t>(grid.k()) > 65535u) {
      return Status::kErrorInvalidProblem;
    }
    // The interleaved weight view has kInterleave x k rows (2k for int8, 4k
    // for int4) in 32-bit coordinates.
    if (static_cast<int64_t>(args.problem_size.k()) * GemmKernel::kInterleave > INT32_MAX) {
      return Status::kErrorInvalidProblem;
    }
    return GemmKernel::can_implement(args);
  }

  /// Clears the split-k semaphores on `stream` (when k is split), builds the
  /// parameter block and opts the kernel in to its shared memory. The
  /// workspace must hold get_workspace_size(args) bytes when that is not 0.
  Status initialize(Arguments const& args, void* workspace = nullptr, cudaStream_t stream = nullptr) {
    if (args.batch_count < 1) {
      return Status::kErrorInvalidProblem;
    }
    size_t const workspace_bytes = get_workspace_size(args);
    if (workspace_bytes != 0) {
      if (workspace == nullptr) {
        return Status::kErrorWorkspaceNull;
      }
      // The semaphores are int32 words, polled with 32-bit atomics.
      if (reinterpret_cast<uintptr_t>(workspace) % sizeof(int) != 0) {
        return Status::kErrorMisalignedOperand;
      }
      if (cudaMemsetAsync(workspace, 0, workspace_bytes, stream) != cudaSuccess) {
        // Reported by the status; left pending, the error would fail the
        // launch check of the next, unrelated GEMM.
        (void)cudaGetLastError();
        return Status::kErrorInternal;
      }
    }

    params_ = make_params(args, workspace);

    if (kSharedStorageSize >= kDefaultSharedMemoryLimit) {
      if (cudaFuncSetAttribute(cutlass::Kernel<GemmKernel>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                               kSharedStorageSize) != cudaSuccess) {
        (void)cudaGetLastError();
        return Status::kErrorInternal;
      }
    }
    return Status::kSuccess;
  }

  /// The parameter block initialize() builds, without its device calls (the
  /// workspace is neither cleared nor checked here).
  static Params make_params(Arguments const& args, void* workspace) {
    GemmCoord grid;
    int gemm_k_size = 0;
    tiled_shape(args, grid, gemm_k_size);
    return Params(args, grid, gemm_k_size, workspace);
  }

  /// The launch grid of a parameter block: x the M tiles, y the N tiles, z
  /// the k slices (identity swizzle).
  static dim3 grid_shape(Params const& params) {
    return dim3(params.grid_tiled_shape.m(), params.grid_tiled_shape.n(), params.grid_tiled_shape.k());
  }

  Params const& params() const { return params_; }

  dim3 grid_shape() const { return grid_shape(params_); }

 private:
  Params params_;
};

}  // namespace device
}  // namespace gemm
}  // namespace cutlass
