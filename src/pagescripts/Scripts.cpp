/*
 * Composes the small scripts that the page loads and replaces each of them whole on disk. The text
 * is built in memory first, mostly as one assignment per line, and then goes through writeWhole,
 * where the result is logged. listTail supplies the block of list and default lines shared by the
 * start-up, card, open-file and regenerated-list forms, while the short forms hold only flags or
 * an empty line. No state is kept between calls.
 */
#include "pagescripts/Scripts.h"

#include <array>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Log.h"

namespace q58::pagescripts {
namespace {

// The page reaches the server through the loopback interface only.
constexpr const char* BASE_HOST = "127.0.0.1";

// Rows appear in the script in this order and without escaping, so they must hold no quote or
// backslash. The stated size has to follow the rows: with too few rows the rest would be null
// pointers, which addressTable() would then append.
constexpr std::array<std::pair<const char*, const char*>, 24> ADDRESS_TABLE{{
    {"url_quit_app", "/quit.html"},
    {"url_open_file", "/open.html?file="},
    {"url_next_frame", "/next.html?pos="},
    {"url_save_pic", "/save.html?pic="},
    {"url_debug", "/debug.html?log="},
    {"url_setting", "/setting.html?set="},
    {"url_copyfile", "/copyfile.html?set="},
    {"url_copy_TSFile", "/copyTSFile.html?log="},
    {"url_dirPath", "/dirPath.html?log="},
    {"url_shot_path", "/shotpath.html?set="},
    {"url_stop_sd_player", "/stop_sd_player.html?set="},
    {"url_backward_sd_player", "/backward_sd_player.html?set="},
    {"url_backtrack_sd_player", "/backtrack_sd_player.html?set="},
    {"url_play_sd_player", "/play_sd_player.html?set="},
    {"url_pause_sd_player", "/pause_sd_player.html?set="},
    {"url_forward_sd_player", "/forward_sd_player.html?set="},
    {"url_playrate_sd_player", "/playrate_sd_player.html?set="},
    {"url_clear_select0925", "/clear_select0925.html?set="},
    {"url_sd_player_GPS", "/sd_player_GPS.html?set="},
    {"url_start_sd_player", "/start_sd_player.html?filepath="},
    {"url_video_end", "/video_end.html?filepath="},
    {"url_get_sd_list", "/get_sd_list.html?log="},
    {"url_select_sd_play", "/select_sd_play_from_SDcard.html?log="},
    {"url_init_sd_file", "/init_sd_file.html?log="},
}};

// Replaces the file with text as a whole, then logs written (when given): the page polls
// these files while they are rewritten and must never run half a form. False when the file
// cannot be written; it then stays as it was.
bool writeWhole(const std::string& path, const std::string& text, const char* written = nullptr) {
  if (platform::Status status = platform::writeFileAtomically(path, text); !status.ok()) {
    log::system("Script not written: {}", status.message());
    return false;
  }
  if (written) log::system(written);
  return true;
}

// Without a start-marked label the page gets an empty default it cannot play.
DefaultRecording defaultOrEmpty(const RecordingList& list) {
  // The duration goes into the script without quotes, so it must be the text of a number even when
  // there is no recording. An empty text would leave an assignment without a value and the script
  // would not parse.
  return defaultRecording(list).value_or(DefaultRecording{"", "0"});
}

// The five lines of a list tail; the fourth and fifth lines' values are the default path
// and duration unless fixedDefault and fixedDuration are given (the card list names its
// chunk file and writes 0).
std::string listTail(const RecordingList& list, const char* fixedDuration = nullptr,
                     const std::optional<std::string>& fixedDefault = std::nullopt) {
  // The two overrides are independent: a given path leaves the duration of the list's own default
  // in place unless fixedDuration is given too. Durations are quoted inside ts_duration but bare
  // in the last line, as in ["30"] against 30.
  DefaultRecording chosen = defaultOrEmpty(list);
  if (fixedDefault) chosen.path = *fixedDefault;
  std::string out;
  out += "ts_display = " + stringList(list.display) + ";\n";
  out += "ts_path = " + stringList(list.path) + ";\n";
  out += "ts_duration = " + stringList(list.duration) + ";\n";
  out += "defaultVideo = " + stringElement(chosen.path) + ";\n";
  out += "defaultVideoDuration = " + (fixedDuration ? std::string(fixedDuration) : chosen.duration) + ";\n";
  return out;
}

}  // namespace

std::string addressTable(int port) {
  std::string out;
  for (const auto& [variable, target] : ADDRESS_TABLE) {
    out += variable;
    out += " = \"http://";
    out += BASE_HOST;
    out += ":" + std::to_string(port) + target + "\";\n";
  }
  return out;
}

bool writeStartupConf(const std::string& path, int port, const RecordingList& discovery,
                      const std::optional<ChosenFile>& chosen) {
  log::system("Conf file at {}\n", path);
  std::string text = addressTable(port);
  // With a chosen file the three ts_ lists are not written at all. Its size is inserted unquoted,
  // so it must be number text such as entryForFile() makes.
  if (chosen) {
    text += "defaultVideo = " + stringElement(chosen->path) + ";\n";
    text += "defaultVideoDuration = " + chosen->size + ";\n";
    text += "haveChoose = true;\n";
  } else {
    text += listTail(discovery);
  }
  return writeWhole(path, text, chosen ? nullptr : "SD-card File Write.");
}

bool writeCardListForm(const std::string& path, const RecordingList& card,
                       const std::optional<std::string>& defaultVideo) {
  // The "0" changes the last line only; the durations in the card's own list are written as they
  // are.
  return writeWhole(path, listTail(card, "0", defaultVideo), "SD-card File Write.");
}

std::string openFileFormText(const RecordingList& disk) {
  // listTail() picks its default from the same list by the same rule, so selectedVideo and
  // defaultVideo name the same recording.
  DefaultRecording chosen = defaultOrEmpty(disk);
  std::string out = listTail(disk);
  out += "selectedVideo = " + stringElement(chosen.path) + ";\n";
  out += "selectedVideoDuration = " + chosen.duration + ";\n";
  out += "haveChoose = true;\n";
  // The text is looked for anywhere in the path, so clip.sd1 takes this branch as well as clip.sd.
  // The empty path of a list without a default takes the other one.
  if (chosen.path.find(".sd") != std::string::npos) {
    // These lines run inside the page, which must already define videoElement and the controller
    // functions. They come last, so the assignments above are in effect when they run.
    out += "videoElement.style.visibility = 'hidden';\n";
    out += "hideSDVideoController();\n";
    out += "showSDVideo = true;\n";
    out += "showSDVideoFirsttime = true;\n";
  } else {
    out += "videoElement.style.visibility = 'visible';\n";
    out += "showSDVideoController();\n";
    out += "showSDVideo = false\n";
  }
  return out;
}

bool writeOpenFileForm(const std::string& path, const RecordingList& disk) {
  return writeWhole(path, openFileFormText(disk), "Disk File Write.");
}

bool writeCancelForm(const std::string& path) {
  // doCancel is what tells this form from the cleared choice, which sets haveChoose to false
  // alone.
  return writeWhole(path, "haveChoose = false;\ndoCancel = true;\n");
}

bool writeRegeneratedListForm(const std::string& path, const RecordingList& disk) {
  // Unlike the open-file form this one sets no selectedVideo and leaves the player's visibility
  // alone. The entries are logged only once the file is in place.
  if (!writeWhole(path, listTail(disk) + "haveChoose = true;\n", "Disk File Write.")) return false;
  for (size_t i = 0; i < disk.display.size(); ++i) {
    log::system("\nentry = \n{}", disk.display[i]);
    // Paths are logged for start-marked labels only, the ones defaultRecording() chooses from.
    if (!disk.display[i].empty() && disk.display[i][0] == '+' && i < disk.path.size())
      log::system("\nDiskPath:\n{}", disk.path[i]);
  }
  return true;
}

bool writeClearedChoiceForm(const std::string& path) { return writeWhole(path, "haveChoose = false;\n"); }

// A lone line break is a valid script that assigns nothing, so running it leaves the page's
// variables as they were.
bool writeEmptyForm(const std::string& path) { return writeWhole(path, "\n"); }

}  // namespace q58::pagescripts
