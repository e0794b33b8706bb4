// Test helpers: wait for a condition with a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace revozad::testutil {

// Polls `done` every millisecond until it holds or `limit` passes; returns
// whether it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace revozad::testutil
