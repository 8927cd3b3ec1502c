#include "server/OpenFileFlow.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "pagescripts/Scripts.h"
#include "platform/AtomicFile.h"
#include "platform/DateFormat.h"
#include "platform/Log.h"
#include "route/Route.h"
#include "server/ConnectionServices.h"
#include "server/Files.h"

namespace q58::server {
namespace {

// Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// Recordings of a folder, one level deep, hidden names included.
std::vector<pagescripts::RecordingEntry> folderEntries(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<pagescripts::RecordingEntry> entries;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string extension = it->path().extension().string();
    if (extension.empty()) continue;
    extension = upper(extension.substr(1));
    if (extension != "TS" && extension != "SD") continue;
    const std::string path = files::join(folder, it->path().filename().string());
    pagescripts::RecordingEntry entry = pagescripts::entryForFile(path);
    // A name that leads nowhere (a dangling link, a file gone since the listing) is left
    // out; the rest of the folder is listed.
    if (!entry.hasKeys) {
      log::system("Cannot read {}", path);
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

void OpenFileFlow::openFileMethod() {
  try {
    log::system("***** * Thread do openFileMethod");
    log::system("***** * Open Panel for Selecting File.");
    platform::OpenDialogRequest dialog;
    dialog.fileTypes = {"TS", "sd"};
    dialog.canChooseFolders = true;
    platform::DialogResult result = services_->desktop.runOpenDialog(dialog);

    std::string script = services_->documentsPath(files::SELECT_SCRIPT);
    if (!result.ok) {
      pagescripts::writeCancelForm(script);
      log::system("***** * Break Due to Cancel");
      return;
    }
    if (!result.path) return;
    const std::string& chosen = *result.path;
    log::system("新增播放檔案:\n{}", chosen);

    // A dot anywhere in the path, folder names included, makes it a single file.
    bool singleFile = chosen.find('.') != std::string::npos;
    std::vector<pagescripts::RecordingEntry> entries;
    if (singleFile) {
      entries.push_back(pagescripts::entryForFile(chosen));
    } else {
      log::system("OpenGroup");
      entries = folderEntries(chosen);
      if (entries.empty()) {
        log::system("***** * Return NoFile");
        return;
      }
    }

    // Recordings of the same own time keep the order of their modification dates.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
    // Dating reads the recordings' first and last pages: never on the main thread.
    ++pending_;
    try {
      std::thread([self = shared_from_this(), entries = std::move(entries), singleFile]() mutable {
        for (pagescripts::RecordingEntry& entry : entries) {
          try {
            if (const std::optional<route::RecordingSpan> span = route::recordingSpanOf(entry.file)) {
              entry.date = span->start;
              entry.end = span->end;
            }
          } catch (const std::exception& error) {
            // The file keeps its modification date.
            log::system("Recording not dated: {}: {}", entry.file, error.what());
          }
        }
        self->services_->desktop.post([self, entries = std::move(entries), singleFile]() mutable {
          self->listChoice(std::move(entries), singleFile);
          --self->pending_;
        });
      }).detach();
    } catch (...) {
      --pending_;
      throw;
    }
  } catch (const std::exception& error) {
    log::system("\nOpenFileMethod_Error:\n{}", error.what());
  }
}

void OpenFileFlow::listChoice(std::vector<pagescripts::RecordingEntry> entries, bool singleFile) {
  try {
    // In the recordings' own time order; in a folder a trip begins where one recording
    // ends more than five minutes before the next one starts.
    pagescripts::markTrips(entries);
    pagescripts::RecordingList lists;
    std::function<std::string(double)> format = services_->formatDate;
    if (!format) {
      auto formatter = std::make_shared<platform::DateFormatter>(platform::DateStyle::Medium, platform::DateStyle::Short);
      format = [formatter](double when) { return formatter->format(when); };
    }
    pagescripts::labelRecordings(entries, format,
                                 singleFile ? pagescripts::LabelMode::EveryGroup : pagescripts::LabelMode::Marked,
                                 lists);
    services_->lists.replaceDisk(lists);
    auto disk = services_->lists.disk();
    std::string defaultPath = pagescripts::defaultRecording(*disk).value_or(pagescripts::DefaultRecording{}).path;

    // Emptied now and filled only after the player call, so a reader never meets part
    // of the new content; each of the two writes replaces the file whole. A script that
    // cannot be written ends the flow before the player is called.
    std::string script = services_->documentsPath(files::SELECT_SCRIPT);
    if (platform::Status emptied = platform::writeFileAtomically(script, ""); !emptied.ok()) {
      log::system("Script not written: {}", emptied.message());
      return;
    }
    if (defaultPath.find(".sd") != std::string::npos) services_->player.initSDFileVideo(defaultPath);
    else services_->player.stopSDFileVideo();
    pagescripts::writeOpenFileForm(script, *disk);
    log::system(singleFile ? "***** * Return with 1" : "***** * Return NoFile");
  } catch (const std::exception& error) {
    log::system("\nOpenFileMethod_Error:\n{}", error.what());
  }
}

void AboutFlow::alertVersion() {
  platform::Desktop& desktop = services_->desktop;
  platform::AlertRequest alert;
  alert.style = platform::AlertStyle::Warning;
  alert.buttons = {"OK"};
  alert.message = desktop.localized("Wayglint Mac Player");
  alert.informative = desktop.localized("Version 1.20\n\n\nCopyright © Wayglint. All rights reserved.");
  desktop.runAlert(alert);
}

}  // namespace q58::server
