/*
 * Formats failed checks into std::runtime_error messages carrying file and line.
 */
#include "utils/cuda_utils.h"

#include <stdexcept>

namespace morwen {

void throwRuntimeError(const char* const file, int const line, const std::string& info)
{
    throw std::runtime_error(std::string("[MW][ERROR] ") + info + " Assertion fail: " + file + ":"
                             + std::to_string(line) + " \n");
}

// The status value is not passed in, so file and line alone identify the failing call.
void throwCudaError(const char* const file, int const line)
{
    throw std::runtime_error(std::string("[MW][ERROR] CUDA runtime error: ") + "<unknown>" + " " + file + ":"
                             + std::to_string(line) + " \n");
}

}  // namespace morwen
