#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace q58::platform {

// Replaces the file at path with bytes so that a reader finds either the old content or
// the new, never part of it: the bytes go to a new hidden file beside it (".NAME.XXXXXX"),
// which then takes the name. A file that was there stays as it was when anything fails,
// and no temporary file is left. A new file gets mode, less the umask.
// Visible: no fsync; the point is what concurrent readers see. Flushed: the new file is
// on the disk before it takes the name, and the folder's entry after, so a power cut
// leaves the old content or the new one, never an empty file.
// Thread: any; two writers of one path leave one of the two contents.
enum class Durability { Visible, Flushed };
Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0666,
                           Durability durability = Durability::Visible);

}  // namespace q58::platform
