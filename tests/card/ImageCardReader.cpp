// The read helper over a card image for the tests: the same program as q58-card-reader,
// reading the file named by Q58_TEST_CARD_DEVICE in place of the fixed device, and taking
// the sysfs tree from Q58_TEST_SYS_ROOT when it is set. Never installed.
#include <unistd.h>

#include <cstdlib>

#include "CardReader.h"

int main(int argc, char** argv) {
  const char* device = std::getenv("Q58_TEST_CARD_DEVICE");
  const char* sysRoot = std::getenv("Q58_TEST_SYS_ROOT");
  return q58::cardreader::run(argc, argv, device ? device : "/nonexistent", STDOUT_FILENO, sysRoot ? sysRoot : "/sys");
}
