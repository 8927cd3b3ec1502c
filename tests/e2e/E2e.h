#pragma once
// Helpers of the end-to-end tests: child processes, HTTP to the command server, the
// player under a fresh home folder, the X tools (xdotool, import, convert) and the
// pixels of screenshots. Every wait is bounded and polls; every child is killed with its
// process group when its owner goes.
// Thread: the test's.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace q58::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name);
std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);

// Polls condition until it holds or timeout passes; the last answer.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = 100ms);
// Polls condition for the whole span; false as soon as it fails once. For what must not
// happen (a paused picture that moves, a poll after the end): slowness cannot make it fail.
bool holdsFor(const std::function<bool()>& condition, std::chrono::milliseconds span,
              std::chrono::milliseconds poll = 100ms);

// Percent-escapes everything but unreserved characters and "/".
std::string urlEncode(const std::string& text);

// --- child processes -------------------------------------------------------------------

struct SpawnOptions {
  std::vector<std::string> argv;
  std::optional<std::map<std::string, std::string>> environment;  // none: ours
  std::string outputFile;  // stdout and stderr appended here; empty: /dev/null
  std::string workingDirectory;  // empty: ours
  bool pipeStdin = false;  // the child reads a pipe we hold; it sees EOF when we close it
  bool pipeStdout = false;  // stdout to a pipe we read (stderr as outputFile says)
};

// A child in its own process group, so the processes it starts end with it.
class Process {
 public:
  Process() = default;
  explicit Process(const SpawnOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end; its exit status (or 128 + signal), none after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM to the group, SIGKILL after grace; reaps the child.
  void stop(std::chrono::milliseconds grace = 5s);
  // One line of the child's stdout (pipeStdout), none at EOF or after timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // The rest of the child's stdout, up to EOF or timeout.
  std::string readAll(std::chrono::milliseconds timeout);
  void closeStdin();

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

// Processes started by pid, and by those, whose command name is name.
std::vector<pid_t> descendantsNamed(pid_t pid, const std::string& name);

// Runs a tool to its end and returns its stdout (stderr discarded); killed after timeout.
std::string runTool(const std::vector<std::string>& argv, int* status = nullptr,
                    std::chrono::milliseconds timeout = 15s);

// --- HTTP ------------------------------------------------------------------------------

struct HttpReply {
  int status = 0;  // 0: nobody answered
  std::string body;
};

// One GET on a fresh connection to 127.0.0.1:port with the run's key; target is sent as
// given.
HttpReply httpGet(std::uint16_t port, const std::string& target, const std::string& key,
                  std::chrono::milliseconds timeout = 15s);

// --- the command server on its own ---------------------------------------------------

// q58-test-server (the real command server without a window) on a free port, with the
// given documents and temporary folders and any further arguments. It runs until stop().
class TestServer {
 public:
  void start(const fs::path& documents, const fs::path& temporary, const fs::path& log,
             const std::vector<std::string>& extraArguments = {});
  // Ends the server and returns its log after checking it holds no sanitizer report; the
  // log is kept among the artifacts as <artifactName>.log.
  void stop(const std::string& artifactName);
  bool started() const { return process_ != nullptr; }
  // The server's exit status once it has ended by itself within timeout (after quit).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
  std::uint16_t port() const;
  HttpReply get(const std::string& target) const;
  std::string log() const;

 private:
  fs::path log_;
  std::unique_ptr<Process> process_;
};

// --- the fixed port -------------------------------------------------------------------

inline constexpr std::uint16_t PLAYER_PORT = 58189;

// Holds the machine-wide lock of port 58189 (a flock, so tests of other build folders
// wait too) and waits until nothing listens there.
class PortLock {
 public:
  explicit PortLock(std::chrono::seconds timeout = 120s);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool portListening(std::uint16_t port);

// --- X display ------------------------------------------------------------------------

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Titles are matched as extended regular expressions (xdotool's); exactly() gives the
// pattern of one whole title.
std::string exactly(const std::string& title);
// Viewable windows whose title matches pattern, oldest first.
std::vector<std::string> windowsTitled(const std::string& pattern);
std::optional<std::string> waitForWindow(const std::string& pattern, std::chrono::milliseconds timeout);
bool waitForNoWindow(const std::string& pattern, std::chrono::milliseconds timeout);
std::optional<Rect> windowGeometry(const std::string& window);
std::string windowTree();
// The screen's pixels where the window lies, for telling whether it changed; empty when
// the window is gone.
std::string windowPicture(const std::string& window);
// Waits until the window's picture has stayed the same for still, longer than the pauses
// between the steps of its own drawing (the keys sent to it have been handled and their
// effect drawn); with before, until it differs from before first. True when it did within
// timeout.
bool waitForStillWindow(const std::string& window, std::chrono::milliseconds timeout = 15s,
                        const std::optional<std::string>& before = std::nullopt,
                        std::chrono::milliseconds still = 500ms);

void click(int x, int y);
// Gives the window the keyboard (there is no window manager under Xvfb).
void focusWindow(const std::string& window);
void pressKeys(const std::string& keys);  // xdotool key names: "ctrl+l", "Return"
void typeText(const std::string& text);

// Clicks button index (0 leftmost) of count equal buttons along an alert's bottom edge.
void clickAlertButton(const std::string& window, int index, int count);
// Types path into the location field of the GTK open dialog titled title and confirms it;
// true once the dialog has closed.
bool chooseInOpenDialog(const std::string& title, const fs::path& path, std::chrono::milliseconds timeout = 20s);
// Goes into folder in the open dialog titled title and takes it with "Choose Folder";
// true once the dialog has closed.
bool chooseFolderInOpenDialog(const std::string& title, const fs::path& folder,
                              std::chrono::milliseconds timeout = 20s);
// In the GTK save dialog titled title, goes to path's folder (typed into the name field)
// and saves under path's name; true once the dialog has closed.
bool saveInSaveDialog(const std::string& title, const fs::path& path, std::chrono::milliseconds timeout = 20s);
// The same with the whole path typed into the name field at once.
bool saveAsTypedPath(const std::string& title, const fs::path& path, std::chrono::milliseconds timeout = 20s);

// --- screenshots -------------------------------------------------------------------------

// The whole screen as a PNG file.
bool screenshot(const fs::path& png);

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  bool empty() const { return rgb.empty(); }
  // Standard deviation of the grey levels: near 0 for a uniform area.
  double spread() const;
  // Mean absolute difference per channel against another area of the same size.
  double difference(const Pixels& other) const;
  // Pixels of which some channel differs by more than level from the other area's.
  int changed(const Pixels& other, int level = 32) const;
};
Pixels readPixels(const fs::path& png, const Rect& area);

// Where the two picture buttons lie in a window of the given size (the page lays out its
// stages by the same rule, and the native buttons follow it).
struct PictureRects {
  Rect main, sub;
};
PictureRects picturesAt(int windowWidth, int windowHeight);
// ... and in the 1280x800 window the tests run in.
extern const Rect MAIN_PICTURE;
extern const Rect SUB_PICTURE;

// --- sample recordings ---------------------------------------------------------------------

// A short ".sd" recording file of small pictures; frame i of both streams shows the
// number firstNumber + i, and its sentences start at the given time of 2014-05-01 UTC.
struct SampleRecording {
  int firstNumber = 0;
  int frames = 100;
  int frameRate = 10;
  int hour = 16, minute = 30, second = 0;
  // A drive's gyro as an accelerometer sees it: road noise of at most roadNoiseG, and a
  // shock of shockG (about 100 ms) at each of shocksAtMs. None when roadNoiseG is negative.
  double roadNoiseG = -1;
  double shockG = 1.0;
  std::vector<int> shocksAtMs = {};
};
inline constexpr int SAMPLE_MAIN_WIDTH = 320, SAMPLE_MAIN_HEIGHT = 240;
// The sub stream as large as the main one, so the pages of the two streams alternate
// evenly and both pictures advance together (a smaller sub stream fills a page only every
// twenty frames or so, and its picture moves in bursts).
inline constexpr int SAMPLE_SUB_WIDTH = 320, SAMPLE_SUB_HEIGHT = 240;
void writeSampleSd(const fs::path& path, const SampleRecording& sample);
// A ".TS" file with telemetry, one record a second; its pictures (main size, ten a second)
// carry their numbers like the raw samples'.
void writeSampleTs(const fs::path& path, double seconds);

// A card image in the camera's raw layout: the mark table's slots in order, each a data
// unit holding a sample recording (a recording must fit one unit: a few hundred frames)
// or an empty slot, which takes no unit.
struct SampleCardSlot {
  SampleRecording recording;
  bool recordStart = true;  // bRecordStart: the first unit of a recording
  bool empty = false;
};
// unlisted: units after the listed ones that no mark table entry names (written after the
// table was, as before a power cut), one recording each.
void writeSampleCard(const fs::path& image, const std::vector<SampleCardSlot>& slots,
                     const std::vector<SampleRecording>& unlisted = {});

// The card image standing in for the card device /dev/disk1 while it lives: attached as a
// read-only loop device that /dev/disk1 names (the image itself when no loop device can be
// had), both removed when it goes. It needs root and a machine without a /dev/disk1 of its
// own; unavailable() says why when it could not be put in place. A machine-wide lock keeps
// runs of other build folders from using the name at the same time.
class CardDevice {
 public:
  static constexpr const char* PATH = "/dev/disk1";
  explicit CardDevice(const fs::path& image, std::chrono::seconds timeout = 120s);
  ~CardDevice();
  CardDevice(const CardDevice&) = delete;
  CardDevice& operator=(const CardDevice&) = delete;
  const std::string& unavailable() const { return unavailable_; }
  // The loop device, or the image when none could be attached.
  const std::string& target() const { return target_; }

 private:
  int lock_ = -1;
  std::string loop_;
  std::string target_;
  std::string unavailable_;
};

// The number a sample picture shows in a picture button of a screenshot (the picture is
// fitted into the button keeping its aspect ratio, centred); -1 when unreadable.
int shownNumber(const fs::path& png, const Rect& button, int pictureWidth, int pictureHeight);
// The number a sample picture shows in an image file of its own (a saved snapshot).
int pictureNumber(const fs::path& image, int pictureWidth, int pictureHeight);

// --- the player ------------------------------------------------------------------------

// The real q58player with a fresh home, XDG folders and temporary folder, started in its
// own process group, its output in a log file. Keeps the log as an artifact when it goes.
class PlayerSession {
 public:
  struct Options {
    std::string name;  // names the artifacts: <artifacts>/<name>.log
    std::map<std::string, std::string> environment;  // added to the player's
  };
  explicit PlayerSession(Options options);
  ~PlayerSession();
  PlayerSession(const PlayerSession&) = delete;
  PlayerSession& operator=(const PlayerSession&) = delete;

  // False, with failure() saying why, when the player cannot be started on the port.
  bool start();
  const std::string& failure() const { return failure_; }
  bool running() { return process_ && process_->running(); }
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
  void stop();

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path documents() const { return root_ / "home" / "Documents"; }
  fs::path temporary() const { return root_ / "tmp"; }
  // A folder of the test's own files (recordings, targets of the save dialogs).
  fs::path files() const { return root_ / "files"; }

  std::string log() const { return readFile(log_); }
  bool logContains(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Log lines that report a sanitizer finding; empty when clean.
  std::string sanitizerReports() const;

  // A command with the key this run of the player wrote into its key file.
  HttpReply http(const std::string& target, std::chrono::milliseconds timeout = 15s);
  // This run's runtime folder (XDG_RUNTIME_DIR), which holds q58player/key.
  fs::path runtime() const { return root_ / "runtime"; }

  // Through the start: waits for the discovery alert, picks "Select file from folder"
  // and chooses path in the open dialog; true once the server answers "/conf.html" with
  // the chosen file.
  bool startWithChosenFile(const fs::path& path);

  // Screenshot into the artifacts folder as <name>-<label>.png; its path.
  fs::path shot(const std::string& label);

 private:
  Options options_;
  fs::path root_;
  fs::path log_;
  std::string failure_;
  std::unique_ptr<PortLock> lock_;
  std::unique_ptr<Process> process_;
};

// Where artifacts go: $Q58_E2E_ARTIFACTS/artifacts, created.
fs::path artifactsFolder();

// A fresh folder under the temporary folder; names without a dot, so the open-file flow
// takes it for a folder.
fs::path freshFolder(const std::string& prefix);

}  // namespace q58::e2e
