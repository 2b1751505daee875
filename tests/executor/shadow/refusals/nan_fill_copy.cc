// Must not compile for the host executor: cp.async with NaN fill has no host
// form here.
#include "cutlass/arch/memory_sm80.h"

void run(void* smem, void const* global)
{
    cutlass::arch::cp_async_nan<16, cutlass::arch::CacheOperation::Global>(smem, global, false);
}
