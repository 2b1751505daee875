#pragma once

#include <cstdint>
#include <string>

namespace morwen {

enum class ActivationType : int32_t {
    Gelu     = 0,
    Relu     = 1,
    Silu     = 2,
    // Fused gated kinds: named so the numbering stays stable; never produced.
    Gated3   = 3,
    Gated4   = 4,
    Gated5   = 5,
    Identity = 6,
    Invalid  = 7,
};

// Exact, case-sensitive match; anything else is Invalid.
ActivationType get_activation(const std::string& activation_name);

}  // namespace morwen
