// Card and volume discovery: the scan of the mounted FAT volumes, the loop that asks the
// user while nothing is found, and srcTSFile.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "app/WGAppDelegate.h"
#include "platform/DateFormat.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"

namespace q58::app {

namespace fs = std::filesystem;
using pagescripts::RecordingEntry;

namespace {

// Listed in place of a raw-format card's recordings until the card's own list is read.
constexpr const char* PLACEHOLDER_LABEL = "2013/10/3 上午8:39";
// Stands in the path list beside the label above, so the list is not empty while only undated card
// entries are known.
constexpr const char* PLACEHOLDER_PATH = "ReadUnpartitionedSpace.sd";

// The error_code form keeps a missing or unreadable path from throwing; such a path counts as no
// folder.
bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The names in a folder, sorted so scans do not depend on the file system's order.
std::vector<std::string> listing(const fs::path& folder) {
  // A folder that cannot be opened gives an empty list, and an error midway keeps the names
  // gathered so far.
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The extension without its dot, in upper case: "clip.ts" and "clip.TS" both give "TS". A name
// such as ".ts" gives an empty string, since a leading dot starts the stem and not an extension.
std::string upperExtension(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
  return ext;
}

// Matches anywhere in the text and minds case: "a.sd.bak" holds ".sd", "A.SD" does not.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void sortByDate(std::vector<RecordingEntry>& entries) {
  // Entries without a date go last: the pass over them stops at the first one.
  std::stable_sort(entries.begin(), entries.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
    // Deciding on hasKeys first makes the dated entries one block at the front, which tsScanUsbKey
    // needs to cut the list in two at the first undated one.
    if (a.hasKeys != b.hasKeys) return a.hasKeys;
    return a.date < b.date;
  });
}

}  // namespace

// The string read is only logged; the scan takes nothing from it.
void WGAppDelegate::srcTSFile() {
  auto first = platform::readFirstString((fs::path(config_.folders.documents) / "vSource.plist").string());
  log::system("@@select SD TS= \n{}", first.value_or("(null)"));
  updateUI_hideOpenBtn();
}

// Rebuilds the shared discovery list from the mounted volumes. TS files under DCIM go to
// tsEntries, the names in a "setting" folder to sArray_; sArray_ is labelled only when no TS file
// was found. A list left empty makes runDiscoveryLoop ask the user.
void WGAppDelegate::tsScanUsbKey() {
  std::vector<std::string> volumes = config_.desktop.mountedVolumePaths();
  std::vector<RecordingEntry> tsEntries;
  srcTSFile();

  pagescripts::RecordingList& discovery = config_.lists.discovery;
  // Emptied through the reference, so a retry does not add to the entries of the scan before it.
  discovery = {};
  std::string cardDisk;

  for (const std::string& volume : volumes) {
    auto info = config_.desktop.fileSystemInfo(volume);
    if (!info) continue;
    log::system("path={}\nemovable={:d}\nwritable={:d}\nunmountable={:d}\ndescription={}\ntype={}\n\n", volume,
                info->removable ? 1 : 0, info->writable ? 1 : 0, info->unmountable ? 1 : 0, info->description,
                info->type);
    if (info->type != "msdos") continue;

    fs::path dcim = fs::path(volume) / "DCIM";
    if (isFolder(dcim)) {
      for (const std::string& name : listing(dcim)) {
        log::system("{}", name);
        if (name.empty() || name.front() == '.') continue;
        fs::path subFolder = dcim / name;
        // A plain file in DCIM gives no names, and folders below this level are not searched.
        std::vector<std::string> subFiles = isFolder(subFolder) ? listing(subFolder) : std::vector<std::string>{};
        for (const std::string& file : subFiles) {
          if (upperExtension(file) != "TS") continue;
          RecordingEntry entry = pagescripts::entryForFile((subFolder / file).string());
          // A file gone between listing and reading is left out.
          if (entry.hasKeys) tsEntries.push_back(std::move(entry));
        }
      }
    }

    fs::path setting = fs::path(volume) / "setting";
    if (isFolder(setting)) {
      log::system("sd格式插SD卡.");
      // The raw recordings lie on the disk of this volume's partition.
      cardDisk = info->wholeDisk;
      std::vector<std::string> names = listing(setting);
      // With two volumes that have a "setting" folder, the later one replaces both these entries
      // and cardDisk, so the two stay from the same volume.
      sArray_.clear();
      for (const std::string& name : names) {
        if (contains(name, ".sd")) {
          sArray_.push_back(pagescripts::entryForFile((setting / name).string(), true));
          continue;
        }
        sArray_.push_back(config_.developerTestFile ? pagescripts::entryForFile(*config_.developerTestFile, true)
                                                    : RecordingEntry{});
        log::system("No File!");
        break;
      }
    }
  }

  // Set on every scan, with an empty string when no "setting" folder was found.
  config_.card.setCardWholeDisk(cardDisk);
  if (!cardDisk.empty()) log::system("Card disk: {}", cardDisk);

  platform::DateFormatter formatter(platform::DateStyle::Medium, platform::DateStyle::Short, config_.dateLocale,
                                    config_.dateTimeZone);
  // Holds the formatter by reference, so it must not outlive this call.
  auto format = [&formatter](double date) { return formatter.format(date); };

  if (!tsEntries.empty()) {
    sortByDate(tsEntries);
    pagescripts::labelRecordings(tsEntries, format, pagescripts::LabelMode::EveryGroup, discovery);
  } else if (!sArray_.empty()) {
    // Sorting a copy leaves sArray_ in the order of the scan.
    std::vector<RecordingEntry> sorted = sArray_;
    sortByDate(sorted);
    // With three dated entries and two undated, this points at the fourth: the first three are
    // labelled as usual, the rest are handled below.
    auto undated = std::find_if(sorted.begin(), sorted.end(), [](const RecordingEntry& e) { return !e.hasKeys; });
    pagescripts::labelRecordings(std::vector<RecordingEntry>(sorted.begin(), undated), format,
                                 pagescripts::LabelMode::EveryGroup, discovery);
    // One placeholder stands for all the undated entries, however many there are. The three lists
    // grow together because an index names the same recording in each.
    if (undated != sorted.end()) {
      discovery.display.push_back(std::string("+ ") + PLACEHOLDER_LABEL);
      discovery.path.emplace_back(PLACEHOLDER_PATH);
      discovery.duration.emplace_back("0");
    }
  }

  log::system("{}", log::describe(discovery.path));
  log::system("{}", log::describe(discovery.duration));
  log::system("{}", log::describe(discovery.display));
}

// Each turn scans afresh, so a card put in while the alert is open is seen after Retry. The loop
// ends with a filled list, a file chosen by hand, or termination.
WGAppDelegate::Discovery WGAppDelegate::runDiscoveryLoop() {
  platform::Desktop& desktop = config_.desktop;
  for (;;) {
    tsScanUsbKey();
    if (!config_.lists.discovery.path.empty()) return {DiscoveryOutcome::Found, std::nullopt};

    platform::AlertRequest alert;
    alert.message = desktop.localized("Wayglint Mac Player");
    alert.informative = desktop.localized("Haven't detected any SD-card");
    alert.buttons = {desktop.localized("Retry"), desktop.localized("Select file from folder"),
                     desktop.localized("Quit")};
    alert.style = platform::AlertStyle::Warning;
    // The answer is an index into alert.buttons, so the tests below depend on the order of the
    // buttons.
    int answer = desktop.runAlert(alert);
    if (answer == 0) continue;  // Retry
    if (answer != 1) {          // Quit, or the alert closed without an answer
      desktop.terminate();
      return {DiscoveryOutcome::Terminated, std::nullopt};
    }

    platform::OpenDialogRequest open;
    open.fileTypes = {"TS", "sd"};
    open.canChooseFolders = false;
    open.startFolder = config_.folders.home;
    platform::DialogResult result = desktop.runOpenDialog(open);
    // A dialog that ends without ok quits the program; it does not lead back to the alert.
    if (!result.ok) {
      desktop.terminate();
      return {DiscoveryOutcome::Terminated, std::nullopt};
    }
    // An accepted dialog without a path starts over with a new scan.
    if (!result.path) continue;

    const std::string& path = *result.path;
    if (contains(path, ".sd") && contains(path, ".TS")) return {DiscoveryOutcome::Chosen, std::nullopt};

    RecordingEntry entry = pagescripts::entryForFile(path);
    if (!entry.hasKeys) {
      // Gone since the dialog closed: there is nothing to list, so look again.
      log::system("Cannot read {}", path);
      continue;
    }
    platform::DateFormatter formatter(platform::DateStyle::Medium, platform::DateStyle::Short, config_.dateLocale,
                                      config_.dateTimeZone);
    pagescripts::RecordingList& discovery = config_.lists.discovery;
    // Pads with NaN so the date pushed below gets the same index as its label: with two labels and
    // no starts, two NaN come first and the date lands at index 2.
    discovery.start.resize(discovery.display.size(), std::nan(""));
    discovery.display.push_back(formatter.format(entry.date));
    discovery.path.push_back(entry.file);
    discovery.duration.push_back(entry.size);
    discovery.start.push_back(entry.date);
    log::system("TS selected {} {}\n", log::describe(discovery.path), log::describe(discovery.display));
    return {DiscoveryOutcome::Chosen, pagescripts::ChosenFile{entry.file, entry.size}};
  }
}

}  // namespace q58::app
