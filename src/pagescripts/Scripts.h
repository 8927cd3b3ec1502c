#pragma once
#include <optional>
#include <string>

#include "pagescripts/Recordings.h"

namespace q58::pagescripts {

// Writers of PlayerConf.js and select0925.js. Each replaces its file as a whole with the
// lines of its form, so the page, which reads them while they are rewritten, finds the old
// form or the new one and never part of one. All return false when the file could not be
// written; it is then left as it was.
// Thread: the caller's; nothing here is shared.

// The 24 command addresses on http://127.0.0.1:<port>, one line each.
std::string addressTable(int port);

// Start-up form: the 24-line address table on the given port, then the choice tail when
// the user picked one file at start-up, else the list tail of the discovery list.
struct ChosenFile {
  std::string path;
  std::string size;
};
bool writeStartupConf(const std::string& path, int port, const RecordingList& discovery,
                      const std::optional<ChosenFile>& chosen);

// Card list form of PlayerConf.js: the list tail of the card's list (durations "30"),
// with "defaultVideoDuration = 0;" as its last line. defaultVideo, when given, replaces the
// list's own default (the card list names the chunk file that holds its units).
bool writeCardListForm(const std::string& path, const RecordingList& card,
                       const std::optional<std::string>& defaultVideo = std::nullopt);

// select0925.js forms.
bool writeOpenFileForm(const std::string& path, const RecordingList& disk);
bool writeCancelForm(const std::string& path);
bool writeRegeneratedListForm(const std::string& path, const RecordingList& disk);
bool writeClearedChoiceForm(const std::string& path);
bool writeEmptyForm(const std::string& path);

// The text of the open-file form (written by the open-file flow after the player call).
std::string openFileFormText(const RecordingList& disk);

}  // namespace q58::pagescripts
