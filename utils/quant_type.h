// The weight quantization kinds, shared by the operator layer (which maps
// PyTorch scalar types onto them) and weight preparation (which lays the
// quantized values out per kind).
#pragma once

#include <cstdint>

namespace morwen {

enum class QuantType : int32_t {
    INT8        = 0,
    PACKED_INT4 = 1,  // two values per byte, even element in the low nibble
};

}  // namespace morwen
