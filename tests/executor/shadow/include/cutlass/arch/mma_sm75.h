// Shadow of CUTLASS's cutlass/arch/mma_sm75.h for the host executor: only
// the instruction the Turing main loops issue,
// mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32, computed by the warp
// model (hostexec/ptx/warp_instructions.h). Any other Turing Mma (and the
// WMMA forms) is left undefined, so a kernel that uses one does not compile.
#pragma once

#include "cutlass/cutlass.h"
#include "cutlass/arch/mma.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/numeric_types.h"

#define CUTLASS_ARCH_MMA_SM75_SUPPORTED 1

namespace cutlass {
namespace arch {

/// F32 = F16 * F16 + F32, 16 x 8 x 8
template <>
struct Mma<gemm::GemmShape<16, 8, 8>, 32, half_t, layout::RowMajor, half_t, layout::ColumnMajor, float,
           layout::RowMajor, OpMultiplyAdd> {
  using Shape = gemm::GemmShape<16, 8, 8>;

  using ElementA = half_t;
  using LayoutA = layout::RowMajor;
  using FragmentA = Array<half_t, 4>;

  using ElementB = half_t;
  using LayoutB = layout::ColumnMajor;
  using FragmentB = Array<half_t, 2>;

  using ElementC = float;
  using LayoutC = layout::RowMajor;
  using FragmentC = Array<float, 4>;

  using Operator = OpMultiplyAdd;
  using ArchTag = arch::Sm75;

  /// The warp's lanes meet at the kernel's call site (file, line).
  CUTLASS_HOST_DEVICE
  void operator()(FragmentC &d, FragmentA const &a, FragmentB const &b, FragmentC const &c,
                  char const *file = __builtin_FILE(), int line = __builtin_LINE()) const {
    ::hostexec::shadow::mma_sync<::hostexec::ptx::MmaM16N8K8>(d, a, b, c, file, line);
  }
};

}  // namespace arch
}  // namespace cutlass
