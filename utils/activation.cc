/*
 * Maps a configuration-style name to its enum value by plain comparisons, reporting an unmatched
 * name through the return value, so callers must test for Invalid.
 */
#include "utils/activation.h"

namespace morwen {

ActivationType get_activation(const std::string& activation_name)
{
    if (activation_name == "identity")
        return ActivationType::Identity;
    if (activation_name == "relu")
        return ActivationType::Relu;
    if (activation_name == "silu")
        return ActivationType::Silu;
    if (activation_name == "gelu")
        return ActivationType::Gelu;
    return ActivationType::Invalid;
}

}  // namespace morwen
