#pragma once
#include <string>

namespace q58::platform {

// The folders the program keeps its files in. main() fills them from the desktop;
// tests pass temporary folders.
struct Folders {
  std::string documents;  // page scripts, tmpVideo.sd, snapshot state, plists
  std::string temporary;  // FixedSnap.plist, FixedBackup.plist
  std::string home;       // start of the discovery open dialog
  std::string resources;  // the page files and the extractor; the server's document root
  std::string runtime;    // the user's runtime folder (else cache folder): the run's key file
  std::string pictures;   // the user's pictures folder: where the snapshot dialog first opens; empty: none
};

}  // namespace q58::platform
