#pragma once
// Waiting in tests: a condition asked again and again until it holds or a deadline passes,
// never a fixed pause.
#include <chrono>
#include <thread>

namespace q58::testsupport {

// True as soon as condition() holds; false once limit has passed without it.
template <class Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace q58::testsupport
