// Shadow of the library's generation gate for kernels compiled for the host
// executor: the gate is open for the generations whose instructions have a
// host form here (Turing and Ampere). Volta's gate has no kOpen at all, so an
// executor unit that instantiates a Volta kernel does not compile rather than
// running an empty body (mma.m8n8k4 has no host model).
#pragma once

#include_next <cutlass_extensions/arch/generation_gate.h>

namespace cutlass {
namespace arch {

template <>
struct GenerationGate<Sm75> {
  using Range = GenerationRange<Sm75>;
  static constexpr bool kOpen = true;
};

template <>
struct GenerationGate<Sm80> {
  using Range = GenerationRange<Sm80>;
  static constexpr bool kOpen = true;
};

template <>
struct GenerationGate<Sm70> {
  using Range = GenerationRange<Sm70>;
};

}  // namespace arch
}  // namespace cutlass
