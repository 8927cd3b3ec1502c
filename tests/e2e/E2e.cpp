/*
 * Runs real programs and watches them from outside: it spawns them in process groups of their own,
 * reads their pipes and log files, talks to them over loopback HTTP, and drives and photographs
 * their windows with command line tools. Two pieces carry most of the rest: waitFor, which polls a
 * condition until a deadline, and Process, through which the tools, the command server and the
 * player are started. Exclusive locks on files in /tmp make test runs take turns at the player's
 * fixed port and at the card device path. Pictures travel as raw RGB bytes, to be compared whole
 * or searched for the frame number painted in them.
 */
#include "E2e.h"

#include "CardImage.h"
#include "SdRecording.h"
#include "platform/gtk/Conversions.h"
#include "TsFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TestKey.h"

extern char** environ;

namespace q58::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait forever". Callers treat 0 as the
// deadline having passed, so a remainder below one millisecond already counts as expired.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Splits at the first equals sign, so A=b=c becomes A with the value b=c. The result is a copy
// that a caller can change for a child without touching the environment of the tests.
std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return variables;
}

}  // namespace

// An unset variable and an empty one look the same here, and callers test for both with empty().
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A file that cannot be opened reads as empty, which lets callers poll a log that is not there
// yet. Reading to the end instead of asking for the size first also suits /proc, whose files
// report size 0.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  // One more look after the deadline: a condition that came true during the last sleep still
  // counts, and a timeout of 0 still tests once. A running condition is not interrupted, so a slow
  // one can make the whole wait longer than the timeout.
  return condition();
}

// The counterpart of waitFor: the first false ends it, and true means that each look during the
// span and the one after it succeeded. What happens between two looks goes unnoticed.
bool holdsFor(const std::function<bool()>& condition, std::chrono::milliseconds span,
              std::chrono::milliseconds poll) {
  auto end = Clock::now() + span;
  do {
    if (!condition()) return false;
    std::this_thread::sleep_for(poll);
  } while (Clock::now() < end);
  return condition();
}

std::string urlEncode(const std::string& text) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index HEX out of range. A UTF-8 é
  // (C3 A9) becomes %C3%A9, and the question mark of a unit path becomes %3F, which keeps it
  // inside the query value; slashes stay as they are.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

// --- Process -----------------------------------------------------------------------------

Process::Process(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("no program");
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // With O_CLOEXEC both pipe ends vanish from the child at exec, while the copies made by dup2
  // below stay open. Otherwise the child would hold the write end of its own input and never see
  // that input end.
  if (options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  std::string output = options.outputFile.empty() ? "/dev/null" : options.outputFile;
  // The child carries out these actions in the order they are added. Standard error is opened
  // first because standard output may be duplicated from it, and before the change of directory,
  // so a relative outputFile counts from the directory of the tests.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (options.pipeStdout) posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  else posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&files, options.workingDirectory.c_str());
  if (options.pipeStdin) posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group whose id is the child's own pid. Signals sent to -pid_ then reach
  // the helpers the child starts as well, as long as they stay in its group.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // Blocked and ignored signals are inherited through exec. Clearing the mask and restoring the
  // defaults makes sure that SIGTERM from stop() acts on the child even when the test runner
  // itself blocks or ignores it.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> texts;
  // Without a given environment the child gets a copy of this process's; a given one replaces it
  // whole, so the child then sees nothing but the variables listed there.
  for (const auto& [name, value] : options.environment ? *options.environment : currentEnvironment())
    texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken once texts is complete: a vector that grows moves its strings, and
  // pointers into short ones would dangle. The same holds for args and argv above.
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(failed)
  // below.
  int failed = posix_spawnp(&pid_, args[0].c_str(), &files, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up the child's ends of the pipes. As long as it kept the write end of the
  // output open, readAll would wait for its timeout instead of seeing the end of the output.
  if (options.pipeStdin) {
    ::close(in[0]);
    stdin_ = in[1];
  }
  if (options.pipeStdout) {
    ::close(out[1]);
    stdout_ = out[0];
  }
  if (failed != 0) {
    pid_ = 0;
    closeStdin();
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
  }
}

// The group is stopped while the pipes are still open, so a running child is ended by the signal
// and not by its input or output breaking off first.
Process::~Process() {
  stop();
  closeStdin();
  if (stdout_ >= 0) ::close(stdout_);
}

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  // Looks without reaping: a leader kept as a zombie keeps its group id ours until stop().
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also returns 0 when the child has not exited yet, and leaves si_pid at
  // the 0 it was set to above. A pid there means the child has ended and waits to be reaped.
  return info.si_pid == 0;
}

// Gives the exit code, or 128 plus the signal number for a child ended by a signal: SIGKILL,
// number 9, gives 137. None means that it still runs, and wait may be called again. Once the child
// is reaped the stored status is returned, without another waitpid on a pid that may by then
// belong to another process.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  if (!waitFor([this] { return !running(); }, timeout, 20ms)) return std::nullopt;
  if (!status_) {
    ::kill(-pid_, SIGKILL);  // what the leader left behind in its group
    // The group is signalled before waitpid because reaping frees the pid, and a later kill could
    // hit a stranger's group of the same number.
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else
      status_ = -1;
  }
  return status_;
}

// Asks with SIGTERM, gives the group the grace time, then uses SIGKILL. The final wait also runs
// when the leader had already exited, since that is what reaps it and clears its group. Further
// calls do nothing once a status is stored.
void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (!waitFor([this] { return !running(); }, grace, 20ms)) ::kill(-pid_, SIGKILL);
  }
  wait(10s);
}

// Bytes read beyond the line stay in buffered_ for the next call: from "a\nbc" this returns "a"
// and keeps "bc". When the output ends or the time runs out in the middle of a line, none is
// returned and the fragment remains there, where readAll can still fetch it.
std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  if (stdout_ < 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    pollfd fd{stdout_, POLLIN, 0};
    int left = remainingMs(deadline);
    if (left == 0 || ::poll(&fd, 1, left) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

// Starts with what readLine left over, then reads until the output ends or the time is up. The
// result does not tell which of the two it was; wait() does. The output ends when the last holder
// of the write end closes it, so a helper left running in the background can delay that.
std::string Process::readAll(std::chrono::milliseconds timeout) {
  std::string out = std::move(buffered_);
  // A string that was moved from has an unspecified value, so it is emptied explicitly before
  // later reads append to it.
  buffered_.clear();
  if (stdout_ < 0) return out;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fd{stdout_, POLLIN, 0};
    int left = remainingMs(deadline);
    if (left == 0 || ::poll(&fd, 1, left) <= 0) break;
    char chunk[65536];
    ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

void Process::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::vector<pid_t> descendantsNamed(pid_t pid, const std::string& name) {
  // Parent and command name of every process, from /proc/<pid>/stat.
  std::map<pid_t, std::pair<pid_t, std::string>> processes;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string id = it->path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the directory was listed gives an empty text and is passed over
    // by the check below.
    std::string stat = readFile(it->path() / "stat");
    // The command name may itself contain spaces and brackets, so it runs from the first opening
    // bracket to the last closing one. In "42 (a) b) S 7 1" the name is "a) b", and the parent, 7,
    // starts four characters after that last bracket.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));  // after ") S "
    processes[static_cast<pid_t>(std::stoi(id))] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> found;
  for (const auto& [child, entry] : processes) {
    // The kernel keeps 15 bytes of a program's name here, so a longer name has to be passed in its
    // shortened form to match.
    if (entry.second != name) continue;
    // Climbs from parent to parent within the snapshot until it meets pid, reaches process 1 or 0,
    // or comes to a process that is not in the snapshot. Grandchildren are therefore found as well
    // as direct children.
    for (pid_t up = entry.first; up > 1; ) {
      if (up == pid) {
        found.push_back(child);
        break;
      }
      auto parent = processes.find(up);
      if (parent == processes.end()) break;
      up = parent->second.first;
    }
  }
  return found;
}

// Returns the tool's standard output; its standard error goes to /dev/null because no outputFile
// is set. One deadline covers reading and exit, with at least 100 ms left for the exit. A tool
// that overruns is stopped and reported as status -1, while one that cannot be started throws from
// the Process constructor.
std::string runTool(const std::vector<std::string>& argv, int* status, std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.argv = argv;
  options.pipeStdout = true;
  Process tool(options);
  auto deadline = Clock::now() + timeout;
  std::string out = tool.readAll(timeout);
  auto result = tool.wait(std::chrono::milliseconds(std::max(remainingMs(deadline), 100)));
  if (!result) tool.stop(0ms);
  if (status) *status = result.value_or(-1);
  return out;
}

// --- the command server on its own ---------------------------------------------------------

void TestServer::start(const fs::path& documents, const fs::path& temporary, const fs::path& log,
                       const std::vector<std::string>& extraArguments) {
  SpawnOptions spawn;
  spawn.argv = {env("Q58_TEST_SERVER"), "--documents", documents.string(), "--temporary", temporary.string(),
                "--resources", env("Q58_RESOURCES")};
  spawn.argv.insert(spawn.argv.end(), extraArguments.begin(), extraArguments.end());
  // An ASSERT leaves just this function, not the test that called it. A caller with more steps
  // after start has to check for a fatal failure itself.
  ASSERT_FALSE(spawn.argv[0].empty()) << "Q58_TEST_SERVER names q58-test-server";
  // The server gets this short environment in place of the inherited one, so time zone and
  // language are the same on each machine. The sanitizer options are handed through, as empty
  // strings where they are unset.
  spawn.environment = std::map<std::string, std::string>{{"PATH", env("PATH")},
                                                         {"TZ", "UTC"},
                                                         {"LANG", "C.UTF-8"},
                                                         {"ASAN_OPTIONS", env("ASAN_OPTIONS")},
                                                         {"UBSAN_OPTIONS", env("UBSAN_OPTIONS")}};
  spawn.pipeStdin = true;  // it runs until we close its input
  log_ = log;
  spawn.outputFile = log_.string();
  process_ = std::make_unique<Process>(spawn);
  // Also ends when the process has died, so a server that fails at startup is reported at once
  // with its log instead of after 20 seconds.
  ASSERT_TRUE(waitFor([this] { return port() != 0 || !process_->running(); }, 20s)) << readFile(log_);
  ASSERT_NE(port(), 0) << readFile(log_);
}

// The server is told to end by closing its input. If it has not done so within 5 seconds,
// destroying the Process stops it. The log is read after that, so reports written during exit are
// in the text that is checked and copied.
void TestServer::stop(const std::string& artifactName) {
  if (process_) {
    process_->closeStdin();
    process_->wait(5s);
    process_.reset();
  }
  std::string text = readFile(log_);
  EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
  EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << text;
  std::error_code ignored;
  fs::copy_file(log_, artifactsFolder() / (artifactName + ".log"), fs::copy_options::overwrite_existing, ignored);
}

// Takes the first PORT line of the log, and only once its newline is there: a half-written "PORT
// 40" must not be read as port 40. The child appends to its log, so a log kept from an earlier
// server would yield the old port; each server needs a fresh one.
std::uint16_t TestServer::port() const {
  std::string text = readFile(log_);
  auto at = text.find("PORT ");
  return at == std::string::npos || text.find('\n', at) == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoi(text.substr(at + 5)));
}

HttpReply TestServer::get(const std::string& target) const {
  return httpGet(port(), target, std::string(q58::testing::TEST_KEY), 30s);
}

std::string TestServer::log() const { return readFile(log_); }

// --- HTTP ----------------------------------------------------------------------------------

HttpReply httpGet(std::uint16_t port, const std::string& target, const std::string& key,
                  std::chrono::milliseconds timeout) {
  // This reply is returned unchanged when the connection, the sending or the parsing fails, so a
  // caller sees one result for all of them. The target goes into the request line as it is and
  // must already be URL-encoded.
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Connection: close has the server end the connection after its reply, which lets the loop
    // below read to the end instead of working out the body's length from the headers.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n" + testing::keyHeaderLine(key) + "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL turns writing to a connection the server has closed into an error; otherwise
    // SIGPIPE would end the test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      auto deadline = Clock::now() + timeout;
      for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        int left = remainingMs(deadline);
        if (left == 0 || ::poll(&waiting, 1, left) <= 0) break;
        char buffer[8192];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);

  auto headerEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || headerEnd == std::string::npos) return reply;
  // The number after the first space: "HTTP/1.1 404 Not Found" gives 404, as atoi stops at the
  // next space.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

// --- port lock -----------------------------------------------------------------------------

bool portListening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Judged by a real connection to the loopback address, so a listener counts no matter which
  // process or user owns it. A running player sees this as a client that connects and leaves
  // without a request.
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

PortLock::PortLock(std::chrono::seconds timeout) {
  // The lock belongs to the open file, not to the file's existence, so the kernel drops it when a
  // test run is killed and the file can stay. O_CLOEXEC keeps spawned programs from inheriting the
  // descriptor and holding the lock after the test. The mode is set again below because the umask
  // may cut it, for example 0666 to 0644.
  int fd = ::open("/tmp/q58-port-58189.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::fchmod(fd, 0666);  // shared by every user's test runs
  bool locked = waitFor([fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, timeout, 200ms);
  if (!locked) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  // A player of an earlier test may still be closing its socket.
  waitFor([] { return !portListening(PLAYER_PORT); }, 30s, 100ms);
}

PortLock::~PortLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

// --- X display -------------------------------------------------------------------------------

std::string exactly(const std::string& title) {
  // xdotool searches names by regular expression, so a bare "Open" would also find "Open file".
  // Anchors and escapes prevent that: "Save (1)" becomes "^Save \(1\)$".
  std::string pattern = "^";
  for (char c : title) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

std::vector<std::string> windowsTitled(const std::string& pattern) {
  // An empty list can mean no such window or a tool that failed or overran, since the status is
  // not asked for.
  std::string out = runTool({"xdotool", "search", "--onlyvisible", "--name", pattern}, nullptr, 5s);
  std::vector<std::string> ids;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) ids.push_back(out.substr(start, end - start));
  return ids;
}

std::optional<std::string> waitForWindow(const std::string& pattern, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  waitFor(
      [&] {
        auto ids = windowsTitled(pattern);
        // When several windows match, the one xdotool lists last is taken.
        if (!ids.empty()) found = ids.back();
        return found.has_value();
      },
      timeout, 150ms);
  return found;
}

bool waitForNoWindow(const std::string& pattern, std::chrono::milliseconds timeout) {
  return waitFor([&] { return windowsTitled(pattern).empty(); }, timeout, 150ms);
}

std::optional<Rect> windowGeometry(const std::string& window) {
  std::string out = runTool({"xdotool", "getwindowgeometry", "--shell", window}, nullptr, 5s);
  Rect rect;
  int found = 0;
  for (const auto& [name, field] : std::initializer_list<std::pair<const char*, int*>>{
           {"X=", &rect.x}, {"Y=", &rect.y}, {"WIDTH=", &rect.width}, {"HEIGHT=", &rect.height}}) {
    // A name counts only at the start of a line, hence the newline in the search; the line below
    // handles the first line, which has none before it. Unless all four values are found, as for a
    // window that has gone, the result is none.
    auto at = out.find(std::string("\n") + name);
    if (out.rfind(name, 0) == 0) at = 0;
    else if (at != std::string::npos) ++at;
    if (at == std::string::npos) continue;
    *field = std::atoi(out.c_str() + at + std::strlen(name));
    ++found;
  }
  if (found != 4) return std::nullopt;
  return rect;
}

std::string windowTree() { return runTool({"xwininfo", "-root", "-tree"}, nullptr, 5s); }

std::string windowPicture(const std::string& window) {
  // What the screen shows where the window lies: the window's own image leaves out what
  // its children of another depth draw (the web view's).
  auto rect = windowGeometry(window);
  if (!rect || rect->width <= 0 || rect->height <= 0) return {};
  std::string crop = std::to_string(rect->width) + "x" + std::to_string(rect->height) + "+" +
                     std::to_string(rect->x) + "+" + std::to_string(rect->y);
  // The raw format has three bytes per pixel and no header, so two equal pictures are equal
  // strings and callers can compare them directly. A failed run gives an empty string, not a
  // partial picture.
  int status = -1;
  std::string picture =
      runTool({"import", "-silent", "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"}, &status, 20s);
  return status == 0 ? picture : std::string();
}

bool waitForStillWindow(const std::string& window, std::chrono::milliseconds timeout,
                        const std::optional<std::string>& before, std::chrono::milliseconds still) {
  std::string last;
  auto lastChange = Clock::now();
  // Without a picture to compare with, being still is enough. With one, the window must have
  // differed from it at least once, and that is remembered even if it later looks the same again.
  bool changed = !before;
  return waitFor(
      [&] {
        std::string now = windowPicture(window);
        // No picture says nothing about change or stillness, so the clock of the last change is
        // left alone.
        if (now.empty()) return false;
        if (before && now != *before) changed = true;
        // The first picture always counts as a change, because last starts empty. With still at
        // 300 ms and the last change noted at 1000 ms, the wait succeeds at the first look from
        // 1300 ms on.
        if (now != last) {
          last = std::move(now);
          lastChange = Clock::now();
          return false;
        }
        return changed && Clock::now() - lastChange >= still;
      },
      timeout, 100ms);
}

void click(int x, int y) {
  // --sync returns once the pointer has moved, so the separate click below happens at the new
  // place. The coordinates are those of the screen, not of a window.
  runTool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, nullptr, 5s);
  runTool({"xdotool", "click", "1"}, nullptr, 5s);
}

void focusWindow(const std::string& window) { runTool({"xdotool", "windowfocus", "--sync", window}, nullptr, 5s); }

void pressKeys(const std::string& keys) { runTool({"xdotool", "key", "--clearmodifiers", keys}, nullptr, 5s); }

void typeText(const std::string& text) { runTool({"xdotool", "type", "--delay", "15", text}, nullptr, 30s); }

void clickAlertButton(const std::string& window, int index, int count) {
  // Drawn and still: its buttons take clicks.
  waitForStillWindow(window, 10s);
  auto rect = windowGeometry(window);
  if (!rect || count <= 0) return;
  // Takes the buttons as equal shares of the alert's width and aims at the middle of one, counted
  // from 0 at the left. In an alert 300 wide, button 1 of 3 is clicked at 300 * 3 / 6 = 150 from
  // the left edge, 16 pixels above the bottom.
  click(rect->x + rect->width * (2 * index + 1) / (2 * count), rect->y + rect->height - 16);
}

namespace {

// Gives the dialog the keyboard once it is up; its id, none when it did not appear.
std::optional<std::string> focusedDialog(const std::string& title, std::chrono::milliseconds timeout) {
  auto dialog = waitForWindow(exactly(title), timeout);
  if (!dialog) return std::nullopt;
  focusWindow(*dialog);
  // The dialog maps before it has drawn its widgets; once drawn and still, it takes keys.
  waitForStillWindow(*dialog, timeout);
  return dialog;
}

// Types text into the dialog's focused field and waits until the field shows it (and the
// completion that typing starts has settled).
void typeInto(const std::string& dialog, const std::string& text, std::chrono::milliseconds timeout) {
  typeText(text);
  waitForStillWindow(dialog, timeout);
}

// Presses Return in a field that holds a folder: the dialog goes into it; waits until it
// shows the folder.
void enterFolder(const std::string& dialog, std::chrono::milliseconds timeout) {
  // Taken before Return is pressed, so the wait below can require a change. Without it the dialog,
  // still showing the typed path, would pass as settled before it had gone into the folder.
  std::string typed = windowPicture(dialog);
  pressKeys("Return");
  waitForStillWindow(dialog, timeout, typed);
  focusWindow(dialog);
}

}  // namespace

namespace {

// How often a dialog or alert step is taken while its window stays up. On a loaded machine a
// key or click can come before the window is ready for it; beside a second build three
// rounds were seen to fall short.
constexpr int WINDOW_STEP_ROUNDS = 6;

// Types a whole path into the dialog's name or location field and presses Return, until the
// dialog has closed. On a loaded machine a key can reach the dialog before the field it was
// typed for has the keyboard; typing the path again over the field's whole text mends that.
bool enterPath(const std::string& title, const std::string& dialog, const std::string& path,
               const std::string& openField, std::chrono::milliseconds timeout) {
  // A round can use up the timeout twice, once for the typed text to settle and once for the
  // dialog to close. With 20 seconds, six failing rounds take about four minutes.
  for (int attempt = 0; attempt < WINDOW_STEP_ROUNDS; ++attempt) {
    if (attempt > 0) {
      // Closed meanwhile: the keys must not go to the window beneath.
      if (windowsTitled(exactly(title)).empty()) return true;
      focusWindow(dialog);
    }
    // An empty openField means that the dialog's text field is expected to have the keyboard
    // already. Selecting the whole text next makes the typed path replace what an earlier round
    // left there.
    if (!openField.empty()) pressKeys(openField);
    pressKeys("ctrl+a");
    typeInto(dialog, path, timeout);
    pressKeys("Return");
    if (waitForNoWindow(exactly(title), timeout)) return true;
  }
  return false;
}

}  // namespace

bool chooseInOpenDialog(const std::string& title, const fs::path& path, std::chrono::milliseconds timeout) {
  auto dialog = focusedDialog(title, timeout);
  if (!dialog) return false;
  // ctrl+l opens the location field of a GTK file chooser, which takes a whole path, so the folder
  // the dialog starts in does not matter.
  return enterPath(title, *dialog, path.string(), "ctrl+l", timeout);
}

bool chooseFolderInOpenDialog(const std::string& title, const fs::path& folder, std::chrono::milliseconds timeout) {
  auto dialog = focusedDialog(title, timeout);
  if (!dialog) return false;
  // As enterPath: on a loaded machine a key can come before the field or the folder it was
  // meant for is there, so the steps are taken again while the dialog stays up.
  for (int attempt = 0; attempt < WINDOW_STEP_ROUNDS; ++attempt) {
    if (attempt > 0) {
      if (windowsTitled(exactly(title)).empty()) return true;
      focusWindow(*dialog);
    }
    pressKeys("ctrl+l");
    pressKeys("ctrl+a");
    // The slash at the end makes the text name the inside of the folder, so that Return goes into
    // it and the button then chooses the folder being shown.
    typeInto(*dialog, folder.string() + "/", timeout);
    enterFolder(*dialog, timeout);
    pressKeys("alt+f");  // "Choose _Folder"
    if (waitForNoWindow(exactly(title), timeout)) return true;
  }
  return false;
}

bool saveInSaveDialog(const std::string& title, const fs::path& path, std::chrono::milliseconds timeout) {
  auto dialog = focusedDialog(title, timeout);
  if (!dialog) return false;
  // The name field has the keyboard with the proposed name selected. A folder typed there
  // takes the dialog into it, which the dialog reports as its folder; then the name.
  pressKeys("ctrl+a");
  // For /tmp/a/b.ts this enters /tmp/a/ first and types b.ts afterwards, so the dialog itself ends
  // up in the folder.
  typeInto(*dialog, path.parent_path().string() + "/", timeout);
  enterFolder(*dialog, timeout);
  pressKeys("ctrl+a");
  typeInto(*dialog, path.filename().string(), timeout);
  pressKeys("Return");
  if (waitForNoWindow(exactly(title), timeout)) return true;
  // The dialog is still up: the folder step did not take. The whole path in the name field
  // goes to the same place.
  return enterPath(title, *dialog, path.string(), "", timeout);
}

bool saveAsTypedPath(const std::string& title, const fs::path& path, std::chrono::milliseconds timeout) {
  auto dialog = focusedDialog(title, timeout);
  if (!dialog) return false;
  // Unlike saveInSaveDialog, the dialog is not led into the folder first; the folder arrives as
  // part of the typed name.
  return enterPath(title, *dialog, path.string(), "", timeout);
}

// --- screenshots ---------------------------------------------------------------------------

PictureRects picturesAt(int windowWidth, int windowHeight) {
  // The rectangles come from the player's own layout function, so tests that look at a picture
  // follow a change of the layout.
  auto frames = platform::gtk::pictureFrames(windowWidth, windowHeight);
  auto rect = [](const platform::gtk::Frame& f) { return Rect{f.x, f.y, f.width, f.height}; };
  return {rect(frames.main), rect(frames.sub)};
}

// These two are set by a call while the program starts. The order of such calls between source
// files is not fixed, so a global in another file must not be initialised from them.
const Rect MAIN_PICTURE = picturesAt(1280, 800).main;
const Rect SUB_PICTURE = picturesAt(1280, 800).sub;

bool screenshot(const fs::path& png) {
  // An old picture is removed first, so that the file's existence afterwards shows that this run
  // wrote it.
  std::error_code ignored;
  fs::remove(png, ignored);
  runTool({"import", "-window", "root", png.string()}, nullptr, 20s);
  return fs::exists(png);
}

// The standard deviation of the pixels' grey values: 0 for a single flat grey, 127.5 for half
// black and half white. It tells a drawn picture from a blank area.
double Pixels::spread() const {
  if (rgb.size() < 3) return 0;
  double sum = 0, squares = 0;
  size_t count = rgb.size() / 3;
  for (size_t i = 0; i < count; ++i) {
    double grey = (rgb[3 * i] + rgb[3 * i + 1] + rgb[3 * i + 2]) / 3.0;
    sum += grey;
    squares += grey * grey;
  }
  double mean = sum / static_cast<double>(count);
  // Rounding can bring the difference slightly below zero for a flat picture, and the square root
  // of that would not be a number.
  return std::sqrt(std::max(0.0, squares / static_cast<double>(count) - mean * mean));
}

// Counts the pixels whose most changed colour channel differs by more than level. Between
// (10,10,10) and (10,40,10) the greatest difference is 30, so the pixel counts at level 29 but not
// at 30. Empty pictures or different byte counts give -1, which callers must tell apart from 0
// changes.
int Pixels::changed(const Pixels& other, int level) const {
  if (rgb.empty() || rgb.size() != other.rgb.size()) return -1;
  int count = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    int most = 0;
    for (size_t c = i; c < i + 3; ++c) most = std::max(most, std::abs(int{rgb[c]} - int{other.rgb[c]}));
    if (most > level) ++count;
  }
  return count;
}

// The mean difference over all channel values, from 0 to 255, or -1 when the pictures cannot be
// compared. The single pixel pair (10,10,10) and (10,40,10) gives (0 + 30 + 0) / 3 = 10.
double Pixels::difference(const Pixels& other) const {
  if (rgb.empty() || rgb.size() != other.rgb.size()) return -1;
  double total = 0;
  for (size_t i = 0; i < rgb.size(); ++i) total += std::abs(int{rgb[i]} - int{other.rgb[i]});
  return total / static_cast<double>(rgb.size());
}

Pixels readPixels(const fs::path& png, const Rect& area) {
  std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) +
                     "+" + std::to_string(area.y);
  SpawnOptions options;
  options.argv = {"convert", png.string(), "-crop", crop, "+repage", "-depth", "8", "rgb:-"};
  options.pipeStdout = true;
  Process tool(options);
  std::string bytes = tool.readAll(20s);
  tool.wait(20s);
  Pixels pixels;
  size_t expected = static_cast<size_t>(area.width) * static_cast<size_t>(area.height) * 3;
  // Too few bytes mean that convert failed or that the area reaches beyond the picture. The result
  // is then empty, which changed() and difference() report as -1.
  if (bytes.size() < expected) return pixels;
  pixels.width = area.width;
  pixels.height = area.height;
  pixels.rgb.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected));
  return pixels;
}

// --- sample recordings -----------------------------------------------------------------------

namespace {
fixtures::SdRecordingOptions sampleOptions(const SampleRecording& sample) {
  fixtures::SdRecordingOptions options;
  options.mainWidth = SAMPLE_MAIN_WIDTH;
  options.mainHeight = SAMPLE_MAIN_HEIGHT;
  options.subWidth = SAMPLE_SUB_WIDTH;
  options.subHeight = SAMPLE_SUB_HEIGHT;
  options.frameRate = sample.frameRate;
  // As many frames between key frames as there are frames in a second, which puts a key frame at
  // each full second of the sample.
  options.gop = sample.frameRate;
  options.frameCount = sample.frames;
  options.firstFrameNumber = sample.firstNumber;
  options.hour = sample.hour;
  options.minute = sample.minute;
  options.second = sample.second;
  options.roadNoiseG = sample.roadNoiseG;
  for (const int at : sample.shocksAtMs) options.shocks.push_back({.atMs = at, .g = sample.shockG, .durationMs = 100});
  return options;
}
}  // namespace

void writeSampleSd(const fs::path& path, const SampleRecording& sample) {
  fixtures::writeSdFile(path.string(), fixtures::makeSdRecording(sampleOptions(sample)));
}

void writeSampleTs(const fs::path& path, double seconds) {
  fixtures::TsFileOptions options;
  options.seconds = seconds;
  options.width = SAMPLE_MAIN_WIDTH;
  options.height = SAMPLE_MAIN_HEIGHT;
  options.fps = 10;
  if (auto error = fixtures::writeTsFile(path.string(), options)) throw std::runtime_error(*error);
}

void writeSampleCard(const fs::path& image, const std::vector<SampleCardSlot>& slots,
                     const std::vector<SampleRecording>& unlisted) {
  fixtures::CardImage card;
  for (const SampleCardSlot& slot : slots) {
    fixtures::CardSlot entry;
    entry.empty = slot.empty;
    if (!slot.empty) {
      const SampleRecording& sample = slot.recording;
      entry.firstTime = fixtures::recordTimeShownAt(2014, 5, 1, sample.hour, sample.minute, sample.second);
      // Whole seconds by integer division: 30 frames at 10 a second add 3, and so do 35. The frame
      // rate must not be 0.
      entry.lastTime = fixtures::recordTimeShownAt(2014, 5, 1, sample.hour, sample.minute,
                                                   sample.second + sample.frames / sample.frameRate);
      entry.recordStart = slot.recordStart ? 1 : 0;
      auto units = fixtures::dataUnits(fixtures::makeSdRecording(sampleOptions(sample)));
      // A slot describes a single data unit, so a sample that spills into a second one cannot be
      // listed; it is refused here instead of being cut short.
      if (units.size() != 1) throw std::runtime_error("a sample card recording must fit one unit");
      entry.content = std::move(units.front());
    }
    card.slots.push_back(std::move(entry));
  }
  // These units have content but get no slot, so the card carries their data without times or a
  // record start for them.
  for (const SampleRecording& sample : unlisted) {
    auto units = fixtures::dataUnits(fixtures::makeSdRecording(sampleOptions(sample)));
    if (units.size() != 1) throw std::runtime_error("a sample card recording must fit one unit");
    card.unlistedUnits.push_back(std::move(units.front()));
  }
  std::string error;
  if (!fixtures::writeCardImage(image.string(), card, &error)) throw std::runtime_error(error);
}

namespace {

// The frame-number marks of the sample pictures (tools/fixtures paints them): across the
// top, a white and a black guard block, then twelve bits, most significant first.
int readMarks(const Pixels& picture) {
  constexpr int BITS = 12;
  // The width is shared by 16 blocks: a margin on either side, two guards and twelve bits. Sizes
  // are rounded down to even numbers and kept at 2 or more. A picture of 320 by 240 has blocks of
  // 20 by 30, and block 0 is read at its middle, x 30 and y 15.
  const int blockWidth = std::max(2, (picture.width / (BITS + 4)) & ~1);
  const int blockHeight = std::max(2, (picture.height / 8) & ~1);
  auto level = [&](int block) {
    const int x = blockWidth * (1 + block) + blockWidth / 2;
    const int y = blockHeight / 2;
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(picture.width) + static_cast<size_t>(x)) * 3;
    const std::uint8_t* p = picture.rgb.data() + at;
    return (p[0] + p[1] + p[2]) / 3;
  };
  // The limits 85 and 170 divide the grey range into thirds. The black guard must be in the dark
  // third, and a bit in the middle third makes the whole reading fail, so a blurred or half-drawn
  // picture gives -1 and not a wrong number.
  if (level(1) > 85) return -1;
  int number = 0;
  for (int bit = 0; bit < BITS; ++bit) {
    const int v = level(2 + bit);
    if (v > 85 && v < 170) return -1;
    // Each bit moves the earlier ones up a place: a row that ends in 0, 1, 0, 1 after eight zeros
    // gives 5.
    number = (number << 1) | (v >= 170 ? 1 : 0);
  }
  // The page may lay a caption over the white guard; a dark area then reads as 0.
  if (level(0) < 170 && number == 0) return -1;
  return number;
}

}  // namespace

namespace {

// The number painted in an image converted by convert with the given operations to the
// picture's own size.
int numberIn(const fs::path& image, std::vector<std::string> operations, int pictureWidth, int pictureHeight) {
  SpawnOptions options;
  options.argv = {"convert", image.string()};
  options.argv.insert(options.argv.end(), operations.begin(), operations.end());
  // The exclamation mark makes convert ignore the proportions and produce exactly this size, on
  // which both the byte count check and the block positions in readMarks depend.
  std::string size = std::to_string(pictureWidth) + "x" + std::to_string(pictureHeight) + "!";
  options.argv.insert(options.argv.end(), {"-resize", size, "-depth", "8", "rgb:-"});
  options.pipeStdout = true;
  Process tool(options);
  std::string bytes = tool.readAll(20s);
  tool.wait(20s);
  Pixels picture;
  picture.width = pictureWidth;
  picture.height = pictureHeight;
  // Anything but the exact size, including no output from a failed convert, counts as no number;
  // readMarks indexes the pixels without checks of its own.
  if (bytes.size() != static_cast<size_t>(pictureWidth) * static_cast<size_t>(pictureHeight) * 3) return -1;
  picture.rgb.assign(bytes.begin(), bytes.end());
  return readMarks(picture);
}

}  // namespace

int shownNumber(const fs::path& png, const Rect& button, int pictureWidth, int pictureHeight) {
  // The picture is taken to fill the button as far as its proportions allow, centred. A 320 by 240
  // picture in a 200 by 100 button is scaled by 100 / 240 to 133 by 100, and the crop starts 33
  // pixels from the button's left edge.
  double scale = std::min(static_cast<double>(button.width) / pictureWidth,
                          static_cast<double>(button.height) / pictureHeight);
  int width = static_cast<int>(std::lround(pictureWidth * scale));
  int height = static_cast<int>(std::lround(pictureHeight * scale));
  std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                     std::to_string(button.x + (button.width - width) / 2) + "+" +
                     std::to_string(button.y + (button.height - height) / 2);
  return numberIn(png, {"-crop", crop, "+repage"}, pictureWidth, pictureHeight);
}

int pictureNumber(const fs::path& image, int pictureWidth, int pictureHeight) {
  return numberIn(image, {}, pictureWidth, pictureHeight);
}

// --- the card device --------------------------------------------------------------------------

namespace {

// What a symlink names; empty when path is none.
std::string linkTarget(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// A /dev/disk1 left by a run of these tests that was killed: it names one of their images,
// directly or through a loop device.
bool leftByATest(const std::string& target) {
  // Recognised by the folder name that freshFolder builds from a q58-e2e- prefix, so a card image
  // has to lie in such a folder for its leftovers to be cleared. For a loop device the path of the
  // image comes from sysfs; if that cannot be read, the answer is no.
  std::string backing = target;
  if (target.rfind("/dev/loop", 0) == 0)
    backing = readFile(fs::path("/sys/block") / fs::path(target).filename() / "loop" / "backing_file");
  return backing.find("/q58-e2e-") != std::string::npos;
}

void detachLoop(const std::string& loop) {
  // Other text, such as an empty string or the path of an image, is ignored, so callers may pass
  // whatever the link named.
  if (loop.rfind("/dev/loop", 0) == 0) runTool({"losetup", "--detach", loop}, nullptr, 15s);
}

}  // namespace

CardDevice::CardDevice(const fs::path& image, std::chrono::seconds timeout) {
  if (::geteuid() != 0) {
    unavailable_ = std::string("only root can put a card image in place of ") + PATH + " (CI runs as root)";
    return;
  }
  int fd = ::open("/tmp/q58-card-device.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || !waitFor([fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, timeout, 200ms)) {
    if (fd >= 0) ::close(fd);
    unavailable_ = "another test run holds /tmp/q58-card-device.lock";
    return;
  }
  // From here on the destructor releases the lock, also when a later step marks the device
  // unavailable.
  lock_ = fd;

  std::error_code error;
  // symlink_status looks at the link itself, so one whose image has since been deleted is still
  // found. Something that is not a link gives an empty target below and is left in place.
  if (fs::exists(fs::symlink_status(PATH, error))) {
    std::string left = linkTarget(PATH);
    if (left.empty() || !leftByATest(left)) {
      unavailable_ = std::string(PATH) + " exists on this machine (a card reader's name?) and is left alone";
      return;
    }
    fs::remove(PATH, error);
    detachLoop(left);
  }

  int status = -1;
  std::string loop = runTool({"losetup", "--read-only", "--find", "--show", image.string()}, &status, 15s);
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  if (status == 0 && loop.rfind("/dev/loop", 0) == 0) loop_ = loop;
  // Where no loop device can be had, the link names the image file directly.
  target_ = loop_.empty() ? image.string() : loop_;
  fs::create_symlink(target_, PATH, error);
  if (error) {
    unavailable_ = std::string("cannot make ") + PATH + ": " + error.message();
    // The loop device is given back at once and both names are cleared, so the destructor finds
    // nothing of this attempt to undo.
    detachLoop(loop_);
    loop_.clear();
    target_.clear();
  }
}

CardDevice::~CardDevice() {
  std::error_code ignored;
  // The link is removed only while it still names what this object put there. The lock goes last,
  // so the next run does not meet a link or loop device that is about to disappear.
  if (!target_.empty() && linkTarget(PATH) == target_) fs::remove(PATH, ignored);
  detachLoop(loop_);
  if (lock_ >= 0) ::close(lock_);
}

// --- folders -------------------------------------------------------------------------------

fs::path artifactsFolder() {
  std::string base = env("Q58_E2E_ARTIFACTS");
  fs::path folder = (base.empty() ? fs::temp_directory_path() : fs::path(base)) / "artifacts";
  fs::create_directories(folder);
  return folder;
}

fs::path freshFolder(const std::string& prefix) {
  static int counter = 0;
  // The process id separates test runs going on at the same time, the counter separates folders
  // within one run. Ids are reused, so leftovers under the same name are deleted before the folder
  // is made.
  fs::path folder = fs::temp_directory_path() /
                    (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// --- PlayerSession -------------------------------------------------------------------------

PlayerSession::PlayerSession(Options options) : options_(std::move(options)) {
  root_ = freshFolder("q58-e2e-" + options_.name);
  log_ = root_ / "player.log";
  for (const char* dir : {"home", "config", "data", "cache", "runtime", "tmp", "files"})
    fs::create_directories(root_ / dir);
  // XDG_RUNTIME_DIR is meant to be accessible to its owner alone, so the mode is set here instead
  // of being left to the umask.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // No blinking caret and no animations in the dialogs: a still dialog is one that has
  // handled the keys sent to it (waitForStillWindow).
  fs::create_directories(root_ / "config" / "gtk-3.0");
  writeFile(root_ / "config" / "gtk-3.0" / "settings.ini",
            "[Settings]\ngtk-cursor-blink=false\ngtk-enable-animations=false\n");
}

PlayerSession::~PlayerSession() {
  // The player must be gone before its folders are deleted, and stop() copies the log out of them
  // first.
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

bool PlayerSession::start() {
  lock_ = std::make_unique<PortLock>();
  if (!lock_->held()) {
    failure_ = "another test holds /tmp/q58-port-58189.lock";
    return false;
  }
  // Asked again under the lock, because PortLock gives up waiting for the port after 30 seconds
  // without saying so. A foreign listener would otherwise answer the requests meant for the
  // player.
  if (portListening(PLAYER_PORT)) {
    failure_ = "something outside the tests listens on port 58189";
    return false;
  }

  std::map<std::string, std::string> variables = currentEnvironment();
  // These outrank or accompany LANG, so they are removed for the value below to take effect. The
  // windows are found by their English titles.
  for (const char* locale : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_TIME", "LANG"}) variables.erase(locale);
  variables["LANG"] = "C.UTF-8";
  variables["TZ"] = "UTC";
  variables["HOME"] = home().string();
  variables["XDG_CONFIG_HOME"] = (root_ / "config").string();
  variables["XDG_DATA_HOME"] = (root_ / "data").string();
  variables["XDG_CACHE_HOME"] = (root_ / "cache").string();
  variables["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  variables["TMPDIR"] = temporary().string();
  variables["NO_AT_BRIDGE"] = "1";
  variables["GDK_BACKEND"] = "x11";
  variables["GSETTINGS_BACKEND"] = "memory";  // no dconf daemon under the test
  // GTK and WebKit keep allocations until exit; see ubsan.supp for the suppression.
  variables["ASAN_OPTIONS"] = "detect_leaks=0";
  variables["UBSAN_OPTIONS"] = "print_stacktrace=1:suppressions=" + env("Q58_UBSAN_SUPPRESSIONS");
  // Applied last, so a test can override any of the settings above.
  for (const auto& [name, value] : options_.environment) variables[name] = value;

  SpawnOptions spawn;
  spawn.argv = {env("Q58_PLAYER")};
  spawn.environment = variables;
  spawn.outputFile = log_.string();
  spawn.workingDirectory = home().string();  // where a dialog without a folder starts
  if (spawn.argv[0].empty()) {
    failure_ = "Q58_PLAYER does not name the q58player executable";
    return false;
  }
  process_ = std::make_unique<Process>(spawn);
  // The process has been started, but its window and its port may not be there yet; callers wait
  // for the one they need.
  return true;
}

void PlayerSession::stop() {
  if (!process_) return;
  process_->stop();
  process_.reset();
  // Released after the player has ended, so the next holder of the lock does not run into it.
  lock_.reset();
  std::error_code ignored;
  fs::copy_file(log_, artifactsFolder() / (options_.name + ".log"), fs::copy_options::overwrite_existing, ignored);
}

std::string PlayerSession::sanitizerReports() const {
  std::string reports;
  std::string text = log();
  size_t start = 0;
  for (size_t end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    // A last line without a newline is examined too, as a crash can cut the log short there. What
    // is collected are the lines with a marker, not the stack traces under them.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find("AddressSanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos ||
        line.find("LeakSanitizer") != std::string::npos)
      reports += line + "\n";
  }
  return reports;
}

HttpReply PlayerSession::http(const std::string& target, std::chrono::milliseconds timeout) {
  // Each run has its own runtime folder, so concurrent players never share a key file.
  return httpGet(PLAYER_PORT, target, testing::readRunKey(runtime()), timeout);
}

bool PlayerSession::startWithChosenFile(const fs::path& path) {
  // Quit, Select file from folder, Retry. On a loaded machine the alert can still be
  // drawing its buttons when it looks still, and the click is lost: click again while the
  // alert stays and no dialog came.
  bool dialogShown = false;
  for (int attempt = 0; attempt < WINDOW_STEP_ROUNDS && !dialogShown; ++attempt) {
    // The first round allows for the player's start. In later rounds the alert is either still up
    // or has closed, so a short wait decides whether to click again.
    auto alert = waitForWindow(exactly("Wayglint Mac Player"), attempt == 0 ? 60s : 5s);
    if (!alert) break;
    clickAlertButton(*alert, 1, 3);
    dialogShown = waitForWindow(exactly("Open"), 20s).has_value();
  }
  if (!chooseInOpenDialog("Open", path)) return false;
  // The dialog closing does not show that the player took the file; its path appearing in the
  // served configuration does. Until the player answers, the body is empty and the wait goes on.
  return waitFor([&] { return http("/conf.html").body.find(path.string()) != std::string::npos; }, 60s, 200ms);
}

fs::path PlayerSession::shot(const std::string& label) {
  fs::path png = artifactsFolder() / (options_.name + "-" + label + ".png");
  screenshot(png);
  return png;
}

}  // namespace q58::e2e
