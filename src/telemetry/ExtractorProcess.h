#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"
#include "platform/UniqueFd.h"

namespace q58::telemetry {

// The extractor process and the two pipes to it: the process-wide extractor set
// (pipeTask, inputPipe, outputPipe, readHandle, writeHandle) in one object.
// Requests go to its standard input, replies come from its standard output; its standard
// error stays the program's. Broken pipes never raise SIGPIPE in this process.
// Thread: one thread at a time (the connection queue in the program).
class ExtractorProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ExtractorProcess() = default;
  ~ExtractorProcess();  // ends and reaps the process
  ExtractorProcess(const ExtractorProcess&) = delete;
  ExtractorProcess& operator=(const ExtractorProcess&) = delete;

  // Starts executable with the arguments "-i", path, "-f", "null", "-" (no shell). Fails
  // with the reason when the process or its pipes cannot be made; the object then stays
  // unstarted.
  platform::Status launch(const std::string& executable, const std::string& path);
  bool started() const { return pipeTask.has_value(); }  // stays true after the process ended
  pid_t pid() const { return pipeTask ? *pipeTask : -1; }

  // Writes all bytes; false when the extractor can no longer receive them (it has ended or
  // closed its input), or after end().
  bool send(std::string_view bytes);

  // Reads exactly n bytes unless the output ends first (then fewer). None when they have
  // not all arrived before the deadline, or after end().
  std::optional<std::string> receive(size_t n, Clock::time_point deadline);

  // Closes the pipes, ends the process (terminate, then kill when it lingers) and reaps it.
  // started() stays true; later sends fail and receives give none.
  void end();

 private:
  std::optional<pid_t> pipeTask;  // the process id; set from launch on
  bool reaped_ = false;
  platform::UniqueFd inputPipe;   // the read end of the extractor's standard output
  platform::UniqueFd outputPipe;  // the write end of the extractor's standard input
  int readHandle = -1;   // inputPipe while open
  int writeHandle = -1;  // outputPipe while open
};

}  // namespace q58::telemetry
