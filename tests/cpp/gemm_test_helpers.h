// Shared helpers of the GEMM host tests: exception texts, and runs on a
// fresh thread (loggers are per thread and fixed at first use) with the
// thread's logger set to a chosen level and its output captured.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "cutlass/numeric_types.h"
#include "utils/logger.h"

namespace mwtest {

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream       in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct LoggedRun {
    std::string              error;  // exception text, "<no exception>" if none
    std::vector<std::string> lines;  // stdout lines
    std::string              err;    // stderr
};

// Runs body on a new thread whose logger prints at `level` and whose current
// device is `device`. The logger's own "Set logger level" line is not kept.
inline LoggedRun run_logged(const char* level, const std::function<void()>& body, int device = 0)
{
    setenv("MW_LOG_LEVEL", level, 1);
    LoggedRun r;
    std::thread([&] {
        cudaSetDevice(device);
        capture([] { morwen::Logger::getLogger(); });
        const Captured c = capture([&] { r.error = message_of(body); });
        r.lines          = lines_of(c.out);
        r.err            = c.err;
    }).join();
    unsetenv("MW_LOG_LEVEL");
    return r;
}

// Distinct fake device addresses: the seam and the dispatch never dereference them.
template <typename T>
T* fake(uintptr_t address)
{
    return reinterpret_cast<T*>(address);
}

}  // namespace mwtest
