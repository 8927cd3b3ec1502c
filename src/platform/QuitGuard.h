#pragma once
#include <chrono>
#include <functional>

namespace q58::platform {

// Bounds the end of the process once quitting has begun: the orderly teardown (servers
// stopped, workers joined, files removed) gets bound to finish; past it the process ends
// at once with status 0, after lastWords (which must be quick and must not take locks the
// teardown may hold, such as removing a file). A worker stuck in a system call (a read of a
// slow disk, a copy to a hung network folder) can then never hold quit.
// Arm it once, on the thread that runs the teardown, right when the main loop has ended.
// Thread: any; the guard's own thread is detached and ends with the process.
void armQuitGuard(std::chrono::milliseconds bound, std::function<void()> lastWords = {});

}  // namespace q58::platform
