// Waiting for a condition with a deadline instead of a fixed sleep.
#ifndef KELVOR_TESTS_POLL_UNTIL_H
#define KELVOR_TESTS_POLL_UNTIL_H

#include <chrono>
#include <functional>

// The deadline of a wait for work the code under test does on a loop or in a thread (an AIO
// completion, a reply, a thread's next step), in milliseconds. It bounds a hang, not the
// speed: a sanitizer build on two loaded cores takes many times a release build's time.
// A time that is itself the behaviour under test keeps a bound of its own.
inline constexpr int WORK_DEADLINE_MS = 60 * 1000;

// The end of such a wait that starts now, for a loop of its own.
inline std::chrono::steady_clock::time_point work_deadline()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(WORK_DEADLINE_MS);
}

// Runs step until done holds; false when ms milliseconds passed first.
inline bool poll_until(const std::function<bool()> &done, const std::function<void()> &step,
                       int ms = WORK_DEADLINE_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        step();
    }
    return true;
}

#endif
