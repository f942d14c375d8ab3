// Waiting for a condition with a deadline instead of a fixed sleep.
#ifndef KELVOR_TESTS_POLL_UNTIL_H
#define KELVOR_TESTS_POLL_UNTIL_H

#include <chrono>
#include <functional>

// Runs step until done holds; false when ms milliseconds passed first.
inline bool poll_until(const std::function<bool()> &done, const std::function<void()> &step,
                       int ms)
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
