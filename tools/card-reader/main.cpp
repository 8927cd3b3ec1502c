// q58-card-reader FIRST_UNIT UNIT_COUNT [DEVICE]: writes card units of /dev/disk1, or of
// the removable whole disk named, to standard output. Installed root-owned; pkexec runs it
// under com.myOrganization.myProduct.myRight1.
#include <unistd.h>

#include "CardReader.h"

int main(int argc, char** argv) {
  return q58::cardreader::run(argc, argv, q58::cardreader::CARD_DEVICE, STDOUT_FILENO);
}
