// Test helpers for the processed weight layout: packing of plain values into
// row-major quantized bytes, the closed form of the processed layout, and the
// check of the assertion-message form.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture.h"

namespace mwtest {

// Row-major bytes of an R x C matrix of signed values (int4: element i in the
// nibble i % 2 of byte i / 2).
inline std::vector<int8_t> pack_row_major(const std::vector<int>& q, bool int4)
{
    if (!int4) {
        return std::vector<int8_t>(q.begin(), q.end());
    }
    std::vector<int8_t> out(q.size() / 2, 0);
    for (size_t i = 0; i < out.size() * 2; ++i) {
        out[i / 2] = static_cast<int8_t>(static_cast<uint8_t>(out[i / 2]) | ((q[i] & 0xF) << (4 * (i % 2))));
    }
    return out;
}

// The processed bytes of an R x C matrix of values q (row-major) for an SM version.
inline std::vector<uint8_t> closed_form(const std::vector<int>& q, size_t R, size_t C, bool int4, int sm)
{
    const size_t         bytes = int4 ? R * C / 2 : R * C;
    std::vector<uint8_t> out(bytes, 0);
    for (size_t k = 0; k < R; ++k) {
        for (size_t n = 0; n < C; ++n) {
            const int v = q[k * C + n];
            size_t    byte;
            int       nibble = 0;
            if (sm >= 75) {
                if (!int4) {
                    byte = 2 * R * (n / 2) + 128 * (k / 64) + 64 * (n % 2) + 16 * ((k % 64) / 16) + 4 * ((k % 8) / 2)
                           + 2 * (k % 2) + (k % 16) / 8;
                }
                else {
                    byte = 2 * R * (n / 4) + 128 * (k / 64) + 32 * (n % 4) + 16 * ((k % 64) / 32) + 4 * ((k % 8) / 2)
                           + 2 * (k % 2) + (k % 32) / 16;
                    nibble = (k / 8) % 2;
                }
            }
            else {
                // Row-major order, elements (2i, 2i+1) of each word at positions i and i + E/2.
                const size_t E   = int4 ? 8 : 4;
                const size_t i   = k * C + n;
                const size_t j   = i % E;
                const size_t pos = j % 2 == 0 ? j / 2 : E / 2 + (j - 1) / 2;
                if (!int4) {
                    byte = (i / E) * 4 + pos;
                }
                else {
                    byte   = (i / E) * 4 + pos / 2;
                    nibble = pos % 2;
                }
            }
            if (!int4) {
                out[byte] = static_cast<uint8_t>(v + 128);
            }
            else {
                out[byte] |= static_cast<uint8_t>(((v + 8) & 0xF) << (4 * nibble));
            }
        }
    }
    return out;
}

inline std::vector<int> random_values(size_t n, bool int4, std::mt19937& rng)
{
    std::uniform_int_distribution<int> d(int4 ? -8 : -128, int4 ? 7 : 127);
    std::vector<int>                   q(n);
    for (int& v : q) {
        v = d(rng);
    }
    return q;
}

inline std::vector<uint8_t> as_bytes(const int8_t* p, size_t n)
{
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
}

// "[MW][ERROR] <message> Assertion fail: <file>:<line> \n"
inline ::testing::AssertionResult is_assertion(const std::string& text, const std::string& message,
                                               const std::string& file)
{
    const std::string head = "[MW][ERROR] " + message + " Assertion fail: " + file + ":";
    if (text.compare(0, head.size(), head) != 0) {
        return ::testing::AssertionFailure() << "got \"" << text << "\", expected it to begin \"" << head << "\"";
    }
    static const std::regex tail(R"([0-9]+ \n)");
    if (!std::regex_match(text.substr(head.size()), tail)) {
        return ::testing::AssertionFailure() << "bad line/tail in \"" << text << "\"";
    }
    return ::testing::AssertionSuccess();
}

constexpr const char* kPreprocessorsFile = "cutlass_kernels/cutlass_preprocessors.cc";

}  // namespace mwtest
