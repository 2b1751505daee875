/*
 * Turns a PyTorch scalar type into a weight kind through one switch; for an unsupported type
 * TORCH_CHECK throws c10::Error, so nothing is returned.
 */
#include "utils/torch_utils.h"

#include <c10/util/Exception.h>

namespace morwen {

QuantType get_mw_quant_type(c10::ScalarType quant_type)
{
    switch (quant_type) {
        case c10::ScalarType::Char:
            return QuantType::INT8;
        case c10::ScalarType::QUInt4x2:
            return QuantType::PACKED_INT4;
        default:
            TORCH_CHECK(false, "Invalid quantization type");
    }
}

}  // namespace morwen
