// Shadow of CUTLASS's cutlass/semaphore.h: the split-k hand-off between the
// CTAs of one output tile. Thread 0 polls the lock with acquire loads and
// publishes with a release store; the CTA meets at bar.red.and
// (__syncthreads_and) once per poll. A poll that sees no change yields to
// the other fibers, so the runtime can tell a hand-off that never comes from
// one that is late.
#pragma once

#include "cutlass/cutlass.h"

#include "cutlass/array.h"

#include "cutlass/numeric_types.h"
#include "cutlass/matrix_shape.h"

#include "cutlass/gemm/gemm.h"

namespace cutlass {

/// CTA-wide semaphore for inter-CTA synchronization.
class Semaphore {
public:
  int *lock;
  bool wait_thread;
  int state;

public:
  CUTLASS_HOST_DEVICE
  Semaphore(int *lock_, int thread_id)
      : lock(lock_), wait_thread(thread_id < 0 || thread_id == 0), state(-1) {}

  /// ld.global.acquire.gpu.b32 by the waiting thread
  CUTLASS_DEVICE
  void fetch() {
    if (wait_thread) {
      state = ::hostexec::shadow::load_acquire(lock);
    }
  }

  CUTLASS_DEVICE
  int get_state() const { return state; }

  /// Waits until the semaphore is equal to the given value
  CUTLASS_DEVICE
  void wait(int status = 0) {
    while (__syncthreads_and(state != status)) {
      ::hostexec::spin_yield();
      fetch();
    }
    __syncthreads();
  }

  /// st.global.release.gpu.b32 by the waiting thread, after a barrier
  CUTLASS_DEVICE
  void release(int status = 0) {
    __syncthreads();
    if (wait_thread) {
      ::hostexec::shadow::store_release(lock, status);
    }
  }
};

}  // namespace cutlass
