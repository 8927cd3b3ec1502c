// q58-card-reader FIRST_UNIT UNIT_COUNT: writes card units of /dev/disk1 to standard
// output. Installed root-owned; pkexec runs it under com.myOrganization.myProduct.myRight1.
#include <unistd.h>

#include "CardReader.h"

int main(int argc, char** argv) { return q58::cardreader::run(argc, argv, "/dev/disk1", STDOUT_FILENO); }
