// Shadow of CUTLASS's cutlass/arch/memory_sm75.h for the host executor:
// ldmatrix (.x1/.x2/.x4, with and without .trans) through the warp model,
// with each address lane's row checked against the CTA's shared memory and
// against pending cp.async bytes; ld.shared as a checked plain load.
// cutlass_get_smem_pointer (a 32-bit shared address) has no host meaning: it
// is declared for the headers that name it and never defined, so a kernel
// that reaches it does not link.
#pragma once

#include "cutlass/array.h"
#include "cutlass/layout/matrix.h"
#include "cute/arch/copy_sm75.hpp"
#include "cute/arch/util.hpp"

#include "hostexec/shadow/instructions.h"

namespace cutlass {
namespace arch {

unsigned cutlass_get_smem_pointer(void *ptr);
unsigned cutlass_get_smem_pointer(void const *ptr);

template <
  /// Layout of destination matrix (column-major implies transpose)
  typename Layout,
  /// .x1, .x2, or .x4
  int MatrixCount
>
inline void ldsm(Array<unsigned, MatrixCount> & D, void const* ptr, char const* file = __builtin_FILE(),
                 int line = __builtin_LINE()) {
  static_assert(MatrixCount == 1 || MatrixCount == 2 || MatrixCount == 4, "ldmatrix .x1, .x2 or .x4");
  static_assert(platform::is_same<Layout, layout::RowMajor>::value ||
                    platform::is_same<Layout, layout::ColumnMajor>::value,
                "ldmatrix: row-major, or column-major for .trans");
  uint32_t d[MatrixCount];
  ::hostexec::shadow::ldmatrix<MatrixCount, platform::is_same<Layout, layout::ColumnMajor>::value>(d, ptr, file,
                                                                                                  line);
  for (int i = 0; i < MatrixCount; ++i) {
    D[i] = d[i];
  }
}

template <typename AccessType, int Bytes>
struct shared_load_op {
  CUTLASS_DEVICE
  shared_load_op(AccessType &D, void const *ptr) {
    static_assert(Bytes == int(sizeof(AccessType)), "one access");
    ::hostexec::shadow::shared_load(D, ptr);
  }
};

template <typename AccessType>
CUTLASS_DEVICE void shared_load(AccessType &D, void const *ptr) {
  shared_load_op<AccessType, int(sizeof(AccessType))>(D, ptr);
}

} // namespace arch
} // namespace cutlass
