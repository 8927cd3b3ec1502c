/*
 * A detached thread sleeps for bound, then logs, runs lastWords if given and calls _Exit, which
 * skips exit handlers and static destructors.
 */
#include "platform/QuitGuard.h"

#include <cstdlib>
#include <thread>

#include "platform/Log.h"

namespace q58::platform {

void armQuitGuard(std::chrono::milliseconds bound, std::function<void()> lastWords) {
  std::thread([bound, lastWords = std::move(lastWords)] {
    std::this_thread::sleep_for(bound);
    log::system("Quit: the teardown took longer than {} ms; ending now", bound.count());
    if (lastWords) lastWords();
    std::_Exit(0);
  }).detach();
}

}  // namespace q58::platform
