#pragma once

#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

// printf-style rendering into a std::string. The text is always read as a
// format, so "%%" renders as one percent sign even without arguments.
template <typename... Args>
inline std::string format_string(const char* format, const Args&... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(nullptr, 0, format, args...);
    // size = n + 1 in int: a formatter error (n < 0) or a length of INT_MAX
    // leaves no valid size.
    if (n < 0 || n == std::numeric_limits<int>::max()) {
        throw std::runtime_error("Error during formatting.");
    }
    const int               size = n + 1;
    std::unique_ptr<char[]> buf(new char[size]());
    std::snprintf(buf.get(), static_cast<size_t>(size), format, args...);
#pragma GCC diagnostic pop
    return std::string(buf.get(), buf.get() + size - 1);
}
