/*
 * Filters, formats and prints log lines through a logger that belongs to the calling thread. A
 * macro fetches that logger, compares its threshold first, and only then builds the text and calls
 * log(), which repeats the test for direct callers. Threads share no logger state, only the stdout
 * and stderr streams.
 */
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "utils/string_utils.h"

namespace morwen {

// One logger per thread, configured from MW_LOG_LEVEL / MW_LOG_FIRST_RANK_ONLY
// at the thread's first use and fixed afterwards.
class Logger {
public:
    // Higher means more severe, and the numeric order drives both filtering and the choice of
    // stream.
    enum Level : int {
        TRACE   = 0,
        DEBUG   = 10,
        INFO    = 20,
        WARNING = 30,
        ERROR   = 40,
    };

    // The reference is to thread-local storage, so it must not be used after its thread has ended.
    static Logger& getLogger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <typename... Args>
    void log(const Level level, std::string format, const Args&... args)
    {
        if (level < this->level) {
            return;
        }
        // With the default threshold, an ERROR message passes (40 is not below 20), gains
        // "[MW][ERROR] " in front, and goes to stdout because 20 is not above 29.
        const std::string full = prefix + "[" + level_names.at(level) + "] " + format + "\n";
        // The stream follows the threshold, not the message: a thread that
        // only wants warnings gets all of its lines on stderr.
        FILE* const out = this->level > 29 ? stderr : stdout;
        // The finished line goes out in one fwrite call, which keeps output from other threads
        // from landing inside it.
        const std::string text = format_string(full.c_str(), args...);
        std::fwrite(text.data(), 1, text.size(), out);
    }

    Logger();
    ~Logger() = default;

    const std::string                              prefix = "[MW]";
    const std::map<const Level, const std::string> level_names;
    const Level                                    default_level = INFO;
    // The threshold is the one member that is not const; changing it affects this thread's logger
    // only.
    Level                                          level         = INFO;
};

}  // namespace morwen

// Signature traces: the text is built only when the thread's logger prints DEBUG.
#define MW_LOG_TRACE_SIGNATURE()                                                                                       \
    do {                                                                                                               \
        ::morwen::Logger& mw_logger_ = ::morwen::Logger::getLogger();                                                  \
        if (mw_logger_.level <= ::morwen::Logger::DEBUG) {                                                             \
            mw_logger_.log(::morwen::Logger::DEBUG, std::string(__PRETTY_FUNCTION__));                                 \
        }                                                                                                              \
    } while (0)

// The argument is evaluated only if the threshold admits warnings, so it must not carry needed
// side effects: at ERROR, 40 <= 30 fails and it is skipped.
#define MW_LOG_WARNING(text)                                                                                           \
    do {                                                                                                               \
        ::morwen::Logger& mw_logger_ = ::morwen::Logger::getLogger();                                                  \
        if (mw_logger_.level <= ::morwen::Logger::WARNING) {                                                           \
            mw_logger_.log(::morwen::Logger::WARNING, std::string(text));                                              \
        }                                                                                                              \
    } while (0)
