// Shadow of CUTLASS's cutlass/arch/memory.h for the host executor: the
// predicated vector loads and stores of global memory (ld.global.v4 /
// st.global.v4 and the narrower forms), each access checked against the
// launch's registered buffers and its alignment. A false predicate touches
// nothing and leaves the destination as it was. Only the default cache
// operation exists here; shared_load / shared_store on 32-bit shared
// addresses have no host meaning and are left out.
#pragma once

#include "cutlass/cutlass.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/platform/platform.h"

#include "hostexec/shadow/instructions.h"

#define CUTLASS_ENABLE_L2_PREFETCH 0

namespace cutlass {
namespace arch {

template <
    /// Fragment type to store loaded data
    typename AccessType,
    /// The bytes of loading
    int LoadBytes,
    /// Cache operation
    CacheOperation::Kind cache_op = CacheOperation::Always
    >
struct global_load;

template <typename AccessType, int LoadBytes>
struct global_load<AccessType, LoadBytes, CacheOperation::Always> {
  static_assert(LoadBytes == 1 || LoadBytes == 2 || LoadBytes == 4 || LoadBytes == 8 || LoadBytes == 16 ||
                    LoadBytes == 32,
                "ld.global widths");
  static_assert(int(sizeof(AccessType)) >= LoadBytes, "the fragment holds the access");

  CUTLASS_DEVICE
  global_load(AccessType &D, void const *ptr, bool pred_guard) {
    ::hostexec::shadow::global_load(&D, ptr, LoadBytes, pred_guard);
  }
};

template <
    /// Fragment type to store data
    typename AccessType,
    /// The bytes of storing
    int StoreBytes
    >
struct global_store {
  static_assert(StoreBytes == 1 || StoreBytes == 2 || StoreBytes == 4 || StoreBytes == 8 || StoreBytes == 16 ||
                    StoreBytes == 32 || StoreBytes == 64,
                "st.global widths");
  static_assert(int(sizeof(AccessType)) >= StoreBytes, "the fragment holds the access");

  CUTLASS_DEVICE
  global_store(AccessType const &D, void *ptr, bool pred_guard) {
    ::hostexec::shadow::global_store(ptr, &D, StoreBytes, pred_guard);
  }
};

} // namespace arch
} // namespace cutlass

#include "cutlass/arch/memory_sm75.h"
#include "cutlass/arch/memory_sm80.h"
