// Logger, error helpers, format_string, activation names and the SM-version
// query. Loggers are per thread and fixed at first use, so every logger case
// runs on a fresh thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "capture.h"
#include "mw_standin.h"
#include "utils/activation.h"
#include "utils/cuda_utils.h"
#include "utils/logger.h"
#include "utils/string_utils.h"

namespace {

using morwen::Logger;

// A null value removes the variable, which the logger treats differently from an empty one. The
// environment belongs to the whole process, so each test must clear what it sets.
void set_env(const char* name, const char* value)
{
    if (value == nullptr) {
        unsetenv(name);
    }
    else {
        setenv(name, value, 1);
    }
}

struct LoggerRun {
    Logger::Level    level;
    mwtest::Captured construction;  // what the logger's constructor printed
    mwtest::Captured messages;      // a trace-guarded DEBUG line and a WARNING line
};

// Builds a logger on a new thread whose current device is `device`.
LoggerRun run_logger(const char* level_env, const char* first_rank_env, int device)
{
    // The variables must be in place before the thread starts, because its logger reads them once,
    // at first use.
    set_env("MW_LOG_LEVEL", level_env);
    set_env("MW_LOG_FIRST_RANK_ONLY", first_rank_env);
    LoggerRun r{};
    std::thread([&] {
        // The device is chosen before the logger is built, since first-rank-only looks at the
        // current device during construction.
        cudaSetDevice(device);
        // The first getLogger call builds the logger. Capturing it alone keeps the constructor's
        // lines out of the messages captured next.
        r.construction = mwtest::capture([&] { r.level = Logger::getLogger().level; });
        r.messages     = mwtest::capture([&] {
            Logger& l = Logger::getLogger();
            // Lower levels are more verbose, so a line goes out when the logger's level is not
            // above the line's own. At INFO the trace line is skipped and the warning is printed.
            if (l.level <= Logger::DEBUG) {
                l.log(Logger::DEBUG, std::string("trace line"));
            }
            if (l.level <= Logger::WARNING) {
                l.log(Logger::WARNING, std::string("warning line"));
            }
        });
    }).join();
    // Done after the join, so the logger has read its settings and later tests start without them.
    unsetenv("MW_LOG_LEVEL");
    unsetenv("MW_LOG_FIRST_RANK_ONLY");
    return r;
}

const std::string kInvalid = "[MW][WARNING] Invalid logger level MW_LOG_LEVEL=%s. Ignore the environment variable "
                             "and use a default logging level.\n";

std::string invalid_line(const std::string& value)
{
    std::string s = kInvalid;
    // Replaces the two characters of the placeholder in a copy. An empty value works too and
    // leaves nothing between the equals sign and the full stop.
    return s.replace(s.find("%s"), 2, value);
}

class LoggerTest: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        // A second device is needed so that a thread can select device 1 and count as not the
        // first rank.
        mwsi_set_device_count(2);
    }
};

TEST_F(LoggerTest, EnvironmentSettings)
{
    struct Case {
        // Null for either variable means unset.
        const char*   level;
        const char*   first_rank;
        int           device;
        Logger::Level expected;
        std::string   construction_out;
        std::string   construction_err;
        std::string   messages_out;
        std::string   messages_err;
    };
    const std::string set_debug = "[MW][INFO] Set logger level by DEBUG\n";
    const std::string trace     = "[MW][DEBUG] trace line\n";
    const std::string warn      = "[MW][WARNING] warning line\n";
    // An invalid level falls back to INFO and is reported on stderr. With first-rank-only on
    // device 1 the level becomes ERROR, which also silences that report, as the last row shows.
    const Case        cases[]   = {
        {nullptr, nullptr, 0, Logger::INFO, "", "", warn, ""},
        {"TRACE", nullptr, 0, Logger::TRACE, "[MW][INFO] Set logger level by TRACE\n", "", trace + warn, ""},
        {"DEBUG", nullptr, 0, Logger::DEBUG, set_debug, "", trace + warn, ""},
        {"INFO", nullptr, 0, Logger::INFO, "[MW][INFO] Set logger level by INFO\n", "", warn, ""},
        // Above WARNING's threshold the INFO line is filtered and lines go to stderr.
        {"WARNING", nullptr, 0, Logger::WARNING, "", "", "", warn},
        {"ERROR", nullptr, 0, Logger::ERROR, "", "", "", ""},
        {"debug", nullptr, 0, Logger::INFO, "", invalid_line("debug"), warn, ""},
        {" DEBUG", nullptr, 0, Logger::INFO, "", invalid_line(" DEBUG"), warn, ""},
        {"DEBUG ", nullptr, 0, Logger::INFO, "", invalid_line("DEBUG "), warn, ""},
        {"", nullptr, 0, Logger::INFO, "", invalid_line(""), warn, ""},
        // First-rank-only needs MW_LOG_LEVEL, and exactly "ON".
        {nullptr, "ON", 1, Logger::INFO, "", "", warn, ""},
        {"DEBUG", "on", 1, Logger::DEBUG, set_debug, "", trace + warn, ""},
        {"DEBUG", "ON", 0, Logger::DEBUG, set_debug, "", trace + warn, ""},
        {"DEBUG", "ON", 1, Logger::ERROR, "", "", "", ""},
        {"bogus", "ON", 0, Logger::INFO, "", invalid_line("bogus"), warn, ""},
        {"bogus", "ON", 1, Logger::ERROR, "", "", "", ""},
    };
    for (const Case& c : cases) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined.
        const std::string what = std::string("MW_LOG_LEVEL=") + (c.level ? c.level : "<unset>")
                                 + " MW_LOG_FIRST_RANK_ONLY=" + (c.first_rank ? c.first_rank : "<unset>")
                                 + " device=" + std::to_string(c.device);
        const LoggerRun r = run_logger(c.level, c.first_rank, c.device);
        EXPECT_EQ(r.level, c.expected) << what;
        EXPECT_EQ(r.construction.out, c.construction_out) << what;
        EXPECT_EQ(r.construction.err, c.construction_err) << what;
        EXPECT_EQ(r.messages.out, c.messages_out) << what;
        EXPECT_EQ(r.messages.err, c.messages_err) << what;
    }
}

// Device 1 with "ON" would normally give ERROR. Since its device query fails, the logger must
// behave as on device 0 and keep DEBUG.
TEST_F(LoggerTest, FailingDeviceQueryCountsAsDeviceZeroAndLeavesNoError)
{
    mwsi_fail_call("cudaGetDevice", 1, cudaErrorNoDevice);
    const LoggerRun r = run_logger("DEBUG", "ON", 1);
    EXPECT_EQ(r.level, Logger::DEBUG);
    // The logger must fetch the failed query's error once, which resets it, so that a later CUDA
    // check does not report it.
    EXPECT_EQ(mwsi_call_count("cudaGetLastError"), 1);
    std::thread([] { EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess); }).join();
}

TEST_F(LoggerTest, ThresholdIsFixedAtFirstUse)
{
    std::thread([] {
        set_env("MW_LOG_LEVEL", "ERROR");
        mwtest::capture([] { Logger::getLogger(); });
        // Changed after the first use, so the existing logger must keep ERROR.
        set_env("MW_LOG_LEVEL", "DEBUG");
        EXPECT_EQ(Logger::getLogger().level, Logger::ERROR);
        // Repeated calls on one thread return the same object.
        EXPECT_EQ(&Logger::getLogger(), &Logger::getLogger());
    }).join();
    unsetenv("MW_LOG_LEVEL");
}

TEST_F(LoggerTest, LineFormatAndArguments)
{
    std::thread([] {
        set_env("MW_LOG_LEVEL", "TRACE");
        // Builds the logger first, so that its "Set logger level" line does not land in the output
        // compared below.
        mwtest::capture([] { Logger::getLogger(); });
        const auto c = mwtest::capture([] {
            Logger& l = Logger::getLogger();
            l.log(Logger::TRACE, "100%% of %d rows in %s", 7, "a tile");
            l.log(Logger::ERROR, "last");
        });
        // The format's double percent sign comes out as one, and the logger ends each line itself.
        // At level TRACE even an ERROR line goes to stdout.
        EXPECT_EQ(c.out, "[MW][TRACE] 100% of 7 rows in a tile\n[MW][ERROR] last\n");
        EXPECT_EQ(c.err, "");
    }).join();
    unsetenv("MW_LOG_LEVEL");
}

// Trace text is built only for loggers that print DEBUG.
TEST_F(LoggerTest, SignatureTraceMacro)
{
    std::thread([] {
        set_env("MW_LOG_LEVEL", "DEBUG");
        mwtest::capture([] { Logger::getLogger(); });
        const auto c = mwtest::capture([] { MW_LOG_TRACE_SIGNATURE(); });
        EXPECT_NE(c.out.find("[MW][DEBUG] "), std::string::npos);
        // gtest puts a test's code in a method named TestBody, and the lambdas are nested in it,
        // so the printed signature contains that name.
        EXPECT_NE(c.out.find("TestBody"), std::string::npos) << c.out;
    }).join();
    // A new thread is needed because the first one's logger is fixed at DEBUG.
    std::thread([] {
        set_env("MW_LOG_LEVEL", "INFO");
        mwtest::capture([] { Logger::getLogger(); });
        const auto c = mwtest::capture([] { MW_LOG_TRACE_SIGNATURE(); });
        EXPECT_EQ(c.out, "");
    }).join();
    unsetenv("MW_LOG_LEVEL");
}

using mwtest::message_of;

TEST(ErrorHelpers, ExactTexts)
{
    EXPECT_EQ(message_of([] { morwen::throwRuntimeError("a/b.cc", 12, "bad rows"); }),
              "[MW][ERROR] bad rows Assertion fail: a/b.cc:12 \n");
    // An empty message still keeps the spaces on both sides of it, hence two in a row.
    EXPECT_EQ(message_of([] { morwen::throwRuntimeError("x.h", 0, ""); }),
              "[MW][ERROR]  Assertion fail: x.h:0 \n");
    // The text does not depend on the status: each of these codes is reported as <unknown>.
    for (int status : {1, 2, 100, 999}) {
        EXPECT_EQ(message_of([&] { morwen::check(static_cast<cudaError_t>(status), "call", "f.cu", 41); }),
                  "[MW][ERROR] CUDA runtime error: <unknown> f.cu:41 \n");
    }
    // A success status returns normally, and message_of then gives its own marker text.
    EXPECT_EQ(message_of([] { morwen::check(cudaSuccess, "call", "f.cu", 41); }), "<no exception>");
}

TEST(ErrorHelpers, FormatString)
{
    EXPECT_EQ(format_string(""), "");
    EXPECT_EQ(format_string("plain text"), "plain text");
    EXPECT_EQ(format_string("50%% and 100%%"), "50% and 100%");
    EXPECT_EQ(format_string("%d x %zu = %s", 3, size_t{4}, "12"), "3 x 4 = 12");
    // The field width is 2^31, one more than an int can hold, so the formatting call reports an
    // error and format_string throws.
    EXPECT_EQ(message_of([] { format_string("%2147483648d", 1); }), "Error during formatting.");
}

TEST(Activation, NameTable)
{
    using morwen::ActivationType;
    // Names match exactly: another case, a space before or after, or an unlisted name gives
    // Invalid and does not throw.
    const std::pair<const char*, ActivationType> cases[] = {
        {"identity", ActivationType::Identity}, {"relu", ActivationType::Relu},
        {"silu", ActivationType::Silu},         {"gelu", ActivationType::Gelu},
        {"Gelu", ActivationType::Invalid},      {"RELU", ActivationType::Invalid},
        {" silu", ActivationType::Invalid},     {"identity ", ActivationType::Invalid},
        {"", ActivationType::Invalid},          {"swiglu", ActivationType::Invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morwen::get_activation(c.first), c.second) << c.first;
    }
    // Pins the numeric values, so inserting an enumerator before these two makes the test fail.
    EXPECT_EQ(static_cast<int>(ActivationType::Identity), 6);
    EXPECT_EQ(static_cast<int>(ActivationType::Invalid), 7);
}

TEST(SmVersion, ThroughTheStandIn)
{
    for (int sm : {70, 75, 80, 86, 89, 90}) {
        mwsi_reset();
        mwsi_set_device_sm(0, sm);
        EXPECT_EQ(current_sm_version(), sm);
    }
    mwsi_reset();
    mwsi_set_device_count(2);
    mwsi_set_device_sm(1, 75);
    // The current device is set per thread. Selecting device 1 here leaves the main thread on
    // device 0, which still reports 80, the version after a reset.
    std::thread([] {
        cudaSetDevice(1);
        EXPECT_EQ(current_sm_version(), 75);
    }).join();
    EXPECT_EQ(current_sm_version(), 80);
}

TEST(SmVersion, EachCheckedCallFailing)
{
    const std::regex form(R"(\[MW\]\[ERROR\] CUDA runtime error: <unknown> utils/cuda_utils\.h:(\d+) \n)");
    struct Case {
        const char* function;
        int         nth;
        int         attribute_calls;  // attribute queries made before the throw
    };
    // The query makes three checked calls in this order: the device, then two attributes. The
    // attribute counts include the failing call and show that nothing is queried after it.
    const Case cases[] = {{"cudaGetDevice", 1, 0}, {"cudaDeviceGetAttribute", 1, 1}, {"cudaDeviceGetAttribute", 2, 2}};
    int        previous_line = 0;
    for (const Case& c : cases) {
        mwsi_reset();
        mwsi_fail_call(c.function, c.nth, cudaErrorInvalidValue);
        const std::string msg = message_of([] { current_sm_version(); });
        std::smatch       m;
        // An ASSERT, because the line number below can be read only from a successful match.
        ASSERT_TRUE(std::regex_match(msg, m, form)) << msg;
        const int line = std::stoi(m[1]);
        // Since the cases follow the order of the calls, their reported lines must increase, which
        // a check placed in a shared helper would not give.
        EXPECT_GT(line, previous_line) << "each check reports its own line";
        previous_line = line;
        EXPECT_EQ(mwsi_call_count("cudaDeviceGetAttribute"), c.attribute_calls) << c.function << " " << c.nth;
    }
}

}  // namespace
