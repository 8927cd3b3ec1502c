// A stand-in for the telemetry extractor, started like it ("-i", <script>, "-f", "null", "-").
// It runs the script file line by line and records what it was given:
//   <script>.args  its pid, then its arguments, one a line
//   <script>.in    every byte read from standard input
// Script lines:
//   P <payload>  write a reply: the payload's length in 10 digits, then the payload
//   R <bytes>    write the bytes as they are
//   WAIT         read one request ("N", or "B"/"F" up to a line feed); end on end of input
//   HANG         sleep until killed, ignoring SIGTERM
//   EXIT         end now
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

// Reads one byte and records it; false at the end of input.
bool readByte(int log, char& c) {
  if (::read(STDIN_FILENO, &c, 1) != 1) return false;
  writeAll(log, std::string(1, c));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string script = argv[2];
  {
    std::ofstream args(script + ".args");
    args << ::getpid() << '\n';
    for (int i = 0; i < argc; ++i) args << argv[i] << '\n';
  }
  int log = ::open((script + ".in").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  std::ifstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("P ", 0) == 0) {
      std::string payload = line.substr(2);
      char length[16];
      std::snprintf(length, sizeof length, "%010zu", payload.size());
      writeAll(STDOUT_FILENO, length + payload);
    } else if (line.rfind("R ", 0) == 0) {
      writeAll(STDOUT_FILENO, line.substr(2));
    } else if (line == "WAIT") {
      char c = 0;
      if (!readByte(log, c)) return 0;
      if (c == 'B' || c == 'F') {
        while (readByte(log, c) && c != '\n') {
        }
      }
    } else if (line == "HANG") {
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    } else if (line == "EXIT") {
      return 0;
    }
  }
  return 0;
}
