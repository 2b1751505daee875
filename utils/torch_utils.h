// PyTorch helpers shared by the operators.
#pragma once

#include <c10/core/ScalarType.h>

#include "utils/quant_type.h"

namespace morwen {

// Char -> INT8, QUInt4x2 -> PACKED_INT4; any other type is refused.
QuantType get_mw_quant_type(c10::ScalarType quant_type);

}  // namespace morwen
