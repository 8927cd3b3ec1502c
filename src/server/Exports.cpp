/*
 * Takes one export at a time from the folder dialog to the closing alert, with a status other
 * threads can poll. begin claims the service, choose asks for the folder and passes a job to
 * start, and run does the work on the worker thread. It ends in finished, or in offerReplacing
 * when a file already exists, which can start the same job again. Windows are posted to the
 * desktop, and a cancel reaches the work through the progress callback.
 */
#include "server/Exports.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "platform/Log.h"
#include "platform/PropertyList.h"

namespace q58::server {

ExportService::ExportService(platform::Desktop& desktop, std::string lastFolderList)
    : desktop_(desktop), lastFolderList_(std::move(lastFolderList)) {}

ExportService::~ExportService() {
  // The flag comes first, so the join waits only until the work next reports progress and is told
  // to stop.
  cancelled_ = true;
  if (worker_.joinable()) worker_.join();
}

ExportService::Status ExportService::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ExportService::begin() {
  // Test and change happen under one lock, so two requests cannot both claim the service.
  std::lock_guard lock(mutex_);
  if (status_.state == "choosing" || status_.state == "running") return false;
  status_ = Status{"choosing", 0, {}, {}};
  cancelled_ = false;  // a cancel from here on, the folder dialog's time included, counts
  return true;
}

void ExportService::choose(exporter::ExportRequest request, std::shared_ptr<const void> held, Prepare prepare) {
  platform::OpenDialogRequest dialog;
  dialog.foldersOnly = true;
  dialog.title = desktop_.localized("Export to Folder");
  dialog.startFolder = platform::readFirstString(lastFolderList_);
  const platform::DialogResult chosen = desktop_.runOpenDialog(dialog);
  // Back to idle, or begin would keep refusing because of the "choosing" state.
  if (!chosen.ok || !chosen.path) {
    std::lock_guard lock(mutex_);
    status_ = Status{};
    return;
  }
  if (cancelled_) {
    // Cancelled from the page while the dialog was open.
    std::lock_guard lock(mutex_);
    status_ = Status{"cancelled", 0, {}, {}};
    return;
  }
  // A failure here costs only the dialog's next starting folder, so the export goes on.
  if (!platform::writeStringList(lastFolderList_, {*chosen.path})) {
    log::system("Export: cannot remember the folder in {}", lastFolderList_);
  }
  request.outputFolder = *chosen.path;
  start(Job{std::move(request), std::move(held), std::move(prepare)});
}

void ExportService::start(Job job) {
  // Assigning to a std::thread that is still joinable would end the program.
  if (worker_.joinable()) worker_.join();  // a finished one
  {
    // Set before the thread exists; set later, it could overwrite the end state of a quick export.
    std::lock_guard lock(mutex_);
    status_ = Status{"running", 0, {}, {}};
  }
  worker_ = std::thread([this, job = std::move(job)]() mutable { run(std::move(job)); });
}

void ExportService::cancel() { cancelled_ = true; }

void ExportService::run(Job job) {
  exporter::ExportRequest& request = job.request;
  Status end;
  std::string existing;
  try {
    // The preparing work, when there is any, counts as the first half.
    const double preparing = job.prepare ? 0.5 : 0.0;
    // Maps a step's own 0 to 1 onto its part of the whole: with preparing work, 0.4 of the
    // preparation shows as 0.2 and 0.4 of the export as 0.7. The handler returns false once a
    // cancel was asked.
    auto share = [this](double from, double width) {
      return [this, from, width](double done) {
        std::lock_guard lock(mutex_);
        status_.done = from + width * done;
        return !cancelled_.load();
      };
    };
    if (job.prepare) {
      job.prepare(request, share(0.0, preparing));
      // The request now holds what the preparation changed, so a run repeated to replace files
      // skips it and the export counts as the whole.
      job.prepare = nullptr;
    }
    const exporter::ExportResult result = exporter::exportRecording(request, share(preparing, 1.0 - preparing));
    end = Status{"done", 1, result.files, {}};
    for (const std::string& note : result.notes) end.message += (end.message.empty() ? "" : "\n") + note;
    log::system("Export of {} done: {} files", request.recording, result.files.size());
  } catch (const exporter::ExportError& e) {
    end = Status{e.cancelled() ? "cancelled" : "failed", 0, {}, e.what()};
    log::system("Export of {} {}: {}", request.recording, end.state, e.what());
    existing = e.existing();
    // The page has no command line: it says what its user can do.
    if (!existing.empty()) {
      end.message = fillIn(desktop_.localized("“%s” already exists in %s. Choose another folder, or replace the files."),
                           {std::filesystem::path(existing).filename().string(),
                            std::filesystem::path(existing).parent_path().string()});
    }
  } catch (const std::exception& e) {
    end = Status{"failed", 0, {}, e.what()};
    log::system("Export of {} failed: {}", request.recording, e.what());
  } catch (...) {
    // Whatever the code under the export throws fails this export, never the program.
    end = Status{"failed", 0, {}, "unexpected failure"};
    log::system("Export of {} failed: unexpected failure", request.recording);
  }
  // The job moves on with held still set, because replacing reads the same source again.
  if (!existing.empty()) return offerReplacing(std::move(end), std::move(job));
  job.held.reset();  // gone before the page hears of the end
  finished(std::move(end));
}

// The alert that says which file exists asks whether to replace the set; replacing runs
// the same export again, with the files of those names replaced as one set.
void ExportService::offerReplacing(Status end, Job job) {
  {
    // Shown as failed while the alert is open, so the service is not busy and a new export may
    // begin meanwhile.
    std::lock_guard lock(mutex_);
    status_ = end;
  }
  desktop_.post([this, end, job = std::move(job)]() mutable {
    platform::AlertRequest alert;
    alert.message = desktop_.localized("Export failed.");
    alert.informative = end.message;
    alert.buttons = {desktop_.localized("Cancel"), desktop_.localized("Replace")};
    alert.style = platform::AlertStyle::Warning;
    // 1 is the place of "Replace" in the buttons above; with another answer the job and what it
    // holds are let go.
    if (desktop_.runAlert(alert) != 1) return;
    {
      std::lock_guard lock(mutex_);
      if (status_.state == "choosing" || status_.state == "running") return;  // another one began meanwhile
    }
    job.request.force = true;
    // begin, which otherwise clears the flag, is not called on this path, and an old cancel would
    // stop the new run.
    cancelled_ = false;
    start(std::move(job));
  });
}

void ExportService::finished(Status end) {
  {
    std::lock_guard lock(mutex_);
    status_ = end;
  }
  if (end.state == "cancelled") return;  // the user knows
  // Captures the desktop and a copy of the end instead of this, so the alert does not depend on
  // the service still existing.
  desktop_.post([&desktop = desktop_, end] {
    platform::AlertRequest alert;
    alert.buttons = {desktop.localized("OK")};
    if (end.state == "done") {
      alert.message = desktop.localized("Export finished.");
      alert.style = platform::AlertStyle::Informational;
      std::string names;
      for (const std::string& file : end.files) names += (names.empty() ? "" : "\n") + file;
      // For a finished export the message holds the exporter's notes, set off from the file names
      // by an empty line.
      alert.informative = names + (end.message.empty() ? "" : "\n\n" + end.message);
    } else {
      alert.message = desktop.localized("Export failed.");
      alert.style = platform::AlertStyle::Critical;
      alert.informative = end.message;
    }
    desktop.runAlert(alert);
  });
}

std::string ExportService::statusJson() const {
  // One copy taken under the lock, so state, share and files belong to the same moment.
  const Status s = status();
  // Digits that do not follow the process's numeric locale (a French one writes "0,5").
  char done[32];
  // Half done is written as 0.500.
  const auto written = std::to_chars(done, done + sizeof done, s.done, std::chars_format::fixed, 3);
  std::string json = "{\"state\":" + jsonString(s.state) + ",\"done\":" + std::string(done, written.ptr) + ",\"files\":[";
  for (std::size_t i = 0; i < s.files.size(); ++i) json += (i ? "," : "") + jsonString(s.files[i]);
  json += "],\"message\":" + jsonString(s.message) + "}";
  return json;
}

std::string fillIn(std::string text, const std::vector<std::string>& values) {
  std::size_t from = 0;
  for (const std::string& value : values) {
    const std::size_t at = text.find("%s", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
    // Continues behind the inserted value, so a file named "a%s.mp4" keeps its own "%s" and the
    // folder goes into the next place of the text. Values left over are ignored.
    from = at + value.size();
  }
  return text;
}

}  // namespace q58::server
