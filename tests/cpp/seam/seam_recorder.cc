/*
 * Keeps a process-wide, mutex-guarded log of launcher calls plus two optional callbacks. Tests
 * install callbacks and read the log; record() appends each call, then runs the action and the
 * answer. State outlives a test, so reset() is needed between tests.
 */
#include "seam/seam_recorder.h"

#include <mutex>

namespace mwseam {

namespace {

struct State {
    std::mutex                       mutex;
    std::vector<Call>                calls;
    std::function<int(const Call&)>  answer;
    std::function<void(const Call&)> action;
};

State& state()
{
    static State s;
    return s;
}

}  // namespace

void reset()
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.answer = nullptr;
    s.action = nullptr;
}

std::vector<Call> calls()
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void set_occupancy(std::function<int(const Call&)> answer)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answer = std::move(answer);
}

void set_action(std::function<void(const Call&)> action)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.action = std::move(action);
}

// Callbacks are copied under the lock but run after its release, so they may themselves call
// calls() or reset(); std::mutex is not recursive, and holding it would deadlock.
int record(const Call& call)
{
    std::function<int(const Call&)>  answer;
    std::function<void(const Call&)> action;
    {
        State&                      s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back(call);
        answer = s.answer;
        action = s.action;
    }
    if (action) {
        action(call);
    }
    return answer ? answer(call) : 1;
}

}  // namespace mwseam
