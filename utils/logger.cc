#include "utils/logger.h"

#include <cstdlib>
#include <cuda_runtime_api.h>

namespace morwen {

Logger& Logger::getLogger()
{
    thread_local Logger instance;
    return instance;
}

Logger::Logger():
    level_names{{TRACE, "TRACE"}, {DEBUG, "DEBUG"}, {INFO, "INFO"}, {WARNING, "WARNING"}, {ERROR, "ERROR"}}
{
    const char* const first_rank_env = std::getenv("MW_LOG_FIRST_RANK_ONLY");
    const bool        first_rank_only = first_rank_env != nullptr && std::string(first_rank_env) == "ON";

    // The query is made whatever the environment says. When it fails the
    // thread counts as device 0, and the runtime's error state is cleared so
    // the stale error cannot surface in a later launch check.
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) {
        device = 0;
        (void)cudaGetLastError();
    }

    const char* const level_env = std::getenv("MW_LOG_LEVEL");
    if (level_env == nullptr) {
        return;
    }
    const std::map<std::string, Level> by_name{
        {"TRACE", TRACE}, {"DEBUG", DEBUG}, {"INFO", INFO}, {"WARNING", WARNING}, {"ERROR", ERROR}};
    bool  found  = false;
    Level chosen = INFO;
    const auto it = by_name.find(level_env);
    if (it != by_name.end()) {
        found  = true;
        chosen = it->second;
    }
    if (first_rank_only && device != 0) {
        found  = true;
        chosen = ERROR;
    }
    if (!found) {
        std::fprintf(stderr,
                     "[MW][WARNING] Invalid logger level MW_LOG_LEVEL=%s. "
                     "Ignore the environment variable and use a default logging level.\n",
                     level_env);
        return;
    }
    level = chosen;
    log(INFO, "Set logger level by %s", level_names.at(level).c_str());
}

}  // namespace morwen
