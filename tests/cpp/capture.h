// Captures what a piece of code writes to the process's stdout and stderr,
// or the text of the exception it throws.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>

namespace mwtest {

// The text of the exception that f throws, "<no exception>" if none.
inline std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

struct Captured {
    std::string out;
    std::string err;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream     f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline Captured capture(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    char out_path[] = "/tmp/mwtest-out-XXXXXX";
    char err_path[] = "/tmp/mwtest-err-XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out_fd);
    close(err_fd);
    Captured c{read_file(out_path), read_file(err_path)};
    unlink(out_path);
    unlink(err_path);
    return c;
}

}  // namespace mwtest
