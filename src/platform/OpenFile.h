#pragma once
#include <sys/stat.h>

#include <string>

#include "platform/Status.h"
#include "platform/UniqueFd.h"

namespace q58::platform {

// What a reader of a named path accepts besides a regular file.
enum class OpenAccept {
  RegularFile,             // a recording, a page file, a chunk file
  RegularFileOrBlockDevice // the camera card, read whole
};

// A file opened for reading, with what fstat said of that descriptor.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens a path that a user, the page or the command line names, for reading. Nothing is
// opened for real before its type is known: the path is taken with O_PATH (no open of a
// FIFO or a device's driver happens), checked with fstat on that descriptor, and only an
// accepted type is reopened through it for reading, so what is read is what was checked
// even when the name changes in between. Never blocks: a FIFO, a folder, a character
// device or a socket is refused with a clear text ("<path>: is a folder", "<path>: is a
// FIFO or special file", "<path>: not found"). The descriptor is blocking again when it
// comes back, close-on-exec, and never the process's controlling terminal.
// Thread: any.
Status openForReading(const std::string& path, OpenedFile& out, OpenAccept accept = OpenAccept::RegularFile);

}  // namespace q58::platform
