#include "server/BackupFlow.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

#include <ctime>
#include <exception>

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "card/CardList.h"
#include "server/CardTripCopy.h"
#include "server/ConnectionServices.h"
#include "server/PinnedChunk.h"
#include "server/Files.h"
#include "server/Requests.h"

namespace q58::server {

namespace {

// The page sends three characters of its own, then the path as the browser sends it:
// spaces written "%20" by the page, other characters outside ASCII percent-escaped as
// UTF-8 by the browser. Escapes are decoded as the player commands decode theirs; a value
// that is no valid escaped UTF-8 (a lone "%" in a name) keeps its text, spaces decoded.
std::optional<std::string> backupSource(const std::vector<std::string>& recorded) {
  if (recorded.empty()) return std::nullopt;
  std::string rest = dropCharacters(recorded.front(), 3);
  if (rest.empty()) return std::nullopt;
  if (std::optional<std::string> decoded = percentDecode(rest)) return decoded;
  std::string source;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest.compare(i, 3, "%20") == 0) {
      source += ' ';
      i += 2;
    } else {
      source += rest[i];
    }
  }
  return source;
}

std::optional<std::string> extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// The page's three characters "trp" ask for the whole trip holding the recording.
bool wholeTripAsked(const std::vector<std::string>& recorded) {
  return !recorded.empty() && recorded.front().starts_with("trp");
}

// A card backup's proposed name: the camera's clock at its first unit's first record
// (the time the list shows), else the unit's number.
std::string cardBackupName(std::uint32_t firstUnit) {
  if (const auto units = card::listedCardUnits()) {
    for (const card::CardUnit& unit : *units) {
      if (unit.unit != firstUnit || unit.firstRecordTime <= 0) continue;
      std::tm local{};
      if (::localtime_r(&unit.firstRecordTime, &local) == nullptr) break;
      char text[32];
      std::strftime(text, sizeof text, "%Y%m%d-%H%M%S.sd", &local);
      return text;
    }
  }
  return "unit-" + std::to_string(firstUnit) + ".sd";
}

// Reads card unit k of units for a backup on the copier's worker: out of the card when
// there is one, into a private file that is gone as soon as it is open; else from the
// player's chunk file held as it was when the backup was asked for.
BackupCopier::UnitReader unitReader(card::CardAccess* card, const std::string& temporaryFolder,
                                    std::vector<std::uint32_t> units, std::shared_ptr<PinnedChunk> held) {
  return [card, temporaryFolder, units = std::move(units), held](std::size_t k) {
    if (card == nullptr) return platform::UniqueFd(held ? ::open(held->path().c_str(), O_RDONLY | O_CLOEXEC) : -1);
    std::string folder = files::join(temporaryFolder, "q58-backup-XXXXXX");
    if (::mkdtemp(folder.data()) == nullptr) return platform::UniqueFd();
    const std::string copy = files::join(folder, "unit.sd");
    platform::UniqueFd fd;
    if (card->readCardUnitsInto(units.at(k), 1, copy) == card::ReadOutcome::Succeeded) {
      fd.reset(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    }
    files::removeTree(folder);
    return fd;
  };
}

}  // namespace

void BackupFlow::copyFile() {
  try {
    log::system("Copy click.");
    std::string sourceRecord = services_->documentsPath(files::SOURCE_PLIST);
    std::vector<std::string> recorded = platform::readStringList(sourceRecord).value_or(std::vector<std::string>{});
    std::optional<std::string> source = backupSource(recorded);
    if (!source) {
      log::system("No recording named for backup.");
      return;
    }
    log::system("select TS= \n{}", *source);
    log::system(files::exists(*source) ? "TS File exist." : "TS File doesn't exist.");

    // A card unit, or the card trip holding it, goes into one ".sd" recording file.
    std::vector<std::uint32_t> units;
    if (const std::optional<std::uint32_t> unit = dataUnitOf(*source)) {
      units = {*unit};
      if (wholeTripAsked(recorded) && services_->trips) {
        const std::optional<trip::Trip> trip = services_->trips->tripHolding(*source);
        const std::optional<CardTripCopy::Plan> plan = trip ? CardTripCopy::planFor(*trip, {}, {}) : std::nullopt;
        if (plan && !plan->units.empty()) units = plan->units;
      }
    }
    std::shared_ptr<PinnedChunk> held;
    if (!units.empty() && services_->card == nullptr) {
      // Without the card only the unit being played can be backed up, from its chunk file.
      const std::string chunk = source->substr(0, source->find('?'));
      if (units.size() != 1 || services_->player.startedPath() != *source || !(held = PinnedChunk::pin(chunk))) {
        log::system("Backup: card unit {} cannot be read without the card.", units.front());
        // The flow the page follows says so.
        if (services_->backup->beginChoosing(files::lastComponent(chunk))) services_->backup->endWithoutCopy(true);
        return;
      }
    }
    std::string proposed = units.empty() ? files::lastComponent(*source) : cardBackupName(units.front());
    log::system("TS Filename=\n{}", proposed);
    // One backup at a time: the page keeps its button off while a copy runs.
    if (!services_->backup->beginChoosing(proposed)) {
      log::system("A backup is still being copied.");
      return;
    }
    std::optional<std::string> start = platform::readFirstString(services_->temporaryPath(files::FIXED_BACKUP_PLIST));
    log::system("FixedBackup= \n{}", files::printed(start));

    platform::SaveDialogRequest dialog;
    dialog.startFolder = start;
    dialog.proposedName = proposed;
    // A copy keeps its file's own extension; card units become a ".sd" recording file.
    dialog.extension = !units.empty() ? "sd" : extensionOf(proposed).value_or("TS");
    dialog.nameLabel = "File Name";
    dialog.title = "File Backup";
    platform::DialogResult result = dialogs_.run(std::move(dialog));

    std::string directoryRecord = services_->documentsPath(files::DIR_PATH_PLIST);
    if (!result.ok) {
      services_->backup->endWithoutCopy(false);
      log::system(files::removeItem(directoryRecord) ? "% Delete DirPath.plist" : "% Error when Deleting DirPath.plist");
      return;
    }

    std::string name = result.path ? files::lastComponent(*result.path) : proposed;
    log::system("Save TS=\n{}", name);
    std::optional<std::string> target = dialogs_.targetFolder(result);
    log::system("My path= \n{}", files::printed(target));
    if (!target) {
      services_->backup->endWithoutCopy(true);
      log::system("ts copy fail..");
      return;
    }
    std::vector<std::string> fixed{*target};
    // Unrecorded, the next dialog starts in the platform's default folder.
    if (!platform::writeStringList(services_->temporaryPath(files::FIXED_BACKUP_PLIST), fixed))
      log::system("FixedBackup not written.");
    log::system("FixedBackup at {}\n", log::describe(fixed));
    log::system("mfixPath= \n{}", *target);

    std::string destination = files::join(*target, name);
    if (files::exists(destination)) {
      services_->backup->endWithoutCopy(true);
      log::system("ts copy fail..");
      dialogs_.showNameTaken(destination);
      return;
    }
    // Gigabytes to a slow stick take minutes: the copy runs on the copier's thread while
    // the window and the page go on, and the outcome comes back here.
    auto finished = [self = shared_from_this(), destination](BackupCopier::State outcome) {
      self->services_->desktop.post([self, destination, outcome] { self->copyFinished(outcome, destination); });
    };
    const bool started =
        units.empty() ? services_->backup->start(*source, destination, finished)
                      : services_->backup->startUnits(units.size(),
                                                      unitReader(services_->card, services_->folders.temporary, units, held),
                                                      destination, finished);
    if (!started) log::system("ts copy fail..");
  } catch (const std::exception& error) {
    services_->backup->endWithoutCopy(true);
    log::system("\ncopyFile_Error:\n{}", error.what());
  }
}

void BackupFlow::copyFinished(BackupCopier::State outcome, const std::string& destination) {
  if (outcome == BackupCopier::State::Cancelled) log::system("Backup cancelled:\n{}", destination);
  if (outcome != BackupCopier::State::Done) {
    log::system("ts copy fail..");
    return;
  }
  log::system("ts copy ok.\n{}", destination);
  platform::AlertRequest alert;
  alert.message = services_->desktop.localized("\n File Backup Success.");
  alert.buttons = {"OK"};
  alert.style = platform::AlertStyle::Warning;
  services_->desktop.runAlert(alert);
  bool bothGone = files::removeItem(services_->documentsPath(files::SOURCE_PLIST)) &&
                  files::removeItem(services_->documentsPath(files::DIR_PATH_PLIST));
  log::system(bothGone ? "Delete plistPath / dirPlistPath File." : "Error when Deleting File.");
}

}  // namespace q58::server
