#pragma once

// Generation gate: a kernel built for one GPU generation has a body only in
// the device images of that generation. Every other image (and the host pass)
// sees an empty body. CUTLASS's own fallback for a missing instruction traps
// at run time instead, which would still cost registers and code size in
// every image.
//
// Use in a kernel templated on ArchTag:
//
//   if constexpr (cutlass::arch::GenerationGate<ArchTag>::kOpen) { ...body... }
//
// The condition depends on a template parameter, so the discarded body is
// never instantiated: the instructions of other generations are not even
// type-checked there.
//
// MW_GATE_TYPECHECK_ALL (test builds only) opens the gate of every generation
// in every device image, so that bodies whose own image cannot be built
// (CUDA 13 has no sm_70 target) are still compiled and type-checked.

#include "cutlass/arch/arch.h"

namespace cutlass {
namespace arch {

/// Range [kMinArch, kEndArch) of __CUDA_ARCH__ values a generation's body
/// is compiled for.
template <typename ArchTag>
struct GenerationRange;

template <>
struct GenerationRange<Sm70> {
  static constexpr int kMinArch = 700;
  static constexpr int kEndArch = 750;
};

template <>
struct GenerationRange<Sm75> {
  static constexpr int kMinArch = 750;
  static constexpr int kEndArch = 800;
};

template <>
struct GenerationRange<Sm80> {
  static constexpr int kMinArch = 800;
  static constexpr int kEndArch = 900;
};

template <typename ArchTag>
struct GenerationGate {
  using Range = GenerationRange<ArchTag>;
#if defined(__CUDA_ARCH__) && defined(MW_GATE_TYPECHECK_ALL)
  static constexpr bool kOpen = true;
#elif defined(__CUDA_ARCH__)
  static constexpr bool kOpen = (__CUDA_ARCH__ >= Range::kMinArch) && (__CUDA_ARCH__ < Range::kEndArch);
#else
  static constexpr bool kOpen = false;
#endif
};

}  // namespace arch
}  // namespace cutlass
