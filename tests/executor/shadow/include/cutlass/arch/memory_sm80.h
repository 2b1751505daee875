// Shadow of CUTLASS's cutlass/arch/memory_sm80.h for the host executor:
// cp.async through the runtime, whose copies land at the issuing thread's
// wait, not at issue, so a read before the wait (or before the barrier that
// publishes it to the other threads) is reported. cp_async copies when the
// predicate holds and does nothing otherwise; cp_async_zfill always writes
// its destination, with src-size 0 (nothing read, zeros written) when the
// predicate fails. The .cg form (CacheOperation::Global) moves 16 bytes
// only. cp_async_nan and cp_async_diag are left undefined.
#pragma once

#include "cutlass/cutlass.h"
#include "cutlass/complex.h"
#include "cutlass/arch/memory.h"
#include "cutlass/arch/memory_sm75.h"
#include "cutlass/arch/cache_operation.h"

#include "hostexec/shadow/instructions.h"

#define CUDA_CP_ASYNC_ACTIVATED 0

namespace cutlass {
namespace arch {

template <
    /// Size of the access in bytes
    int SizeInBytes,
    /// Cache operation
    CacheOperation::Kind cache_op = CacheOperation::Always>
struct cp_async {
  static_assert(SizeInBytes == 4 || SizeInBytes == 8 || SizeInBytes == 16, "Size is not supported");
  static_assert(cache_op == CacheOperation::Always || cache_op == CacheOperation::Global,
                "cp.async.ca or cp.async.cg");
  static_assert(cache_op != CacheOperation::Global || SizeInBytes == 16,
                "cp.async only supports CacheOperation::Global when access size is 16B.");

  CUTLASS_DEVICE
  cp_async(void *smem_ptr, void const *global_ptr, bool pred_guard = true) {
    ::hostexec::cp_async(smem_ptr, global_ptr, SizeInBytes, SizeInBytes, pred_guard);
  }
};

template <
    /// Size of the access in bytes
    int SizeInBytes,
    /// Cache operation
    CacheOperation::Kind cache_op = CacheOperation::Always>
struct cp_async_zfill {
  static_assert(SizeInBytes == 4 || SizeInBytes == 8 || SizeInBytes == 16, "Size is not supported");
  static_assert(cache_op == CacheOperation::Always || cache_op == CacheOperation::Global,
                "cp.async.ca or cp.async.cg");
  static_assert(cache_op != CacheOperation::Global || SizeInBytes == 16,
                "cp.async only supports CacheOperation::Global when access size is 16B.");

  CUTLASS_DEVICE
  cp_async_zfill(void *smem_ptr, void const *global_ptr, bool pred_guard = true) {
    ::hostexec::cp_async(smem_ptr, global_ptr, SizeInBytes, pred_guard ? SizeInBytes : 0, true);
  }
};

template <int SizeInBytes, CacheOperation::Kind cache_op = CacheOperation::Always>
struct cp_async_nan;

template <typename Element, bool IsHermitianData = false>
struct cp_async_diag;

static const uint32_t OOB_NAN_F16 = 0x7eff;
static const uint32_t OOB_NAN_F16x2 = ((OOB_NAN_F16 << 16) | OOB_NAN_F16);

/// cp.async.commit_group
CUTLASS_DEVICE
void cp_async_fence() {
  ::hostexec::cp_async_commit();
}

/// cp.async.wait_group N; N = 0 is cp.async.wait_all (commit, then wait for all).
template <int N>
CUTLASS_DEVICE void cp_async_wait() {
  static_assert(N >= 0, "pending group count");
  ::hostexec::shadow::cp_async_wait_group(N);
}

}  // namespace arch
}  // namespace cutlass
