// A stand-in telemetry extractor for the reply fuzzer, started as the real one is ("-i",
// <file>, "-f", "null", "-"): it writes the file's bytes to its standard output as they
// are and ends, so the replies the telemetry service reads are exactly the fuzz input.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int file = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (file < 0) return 2;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file, buffer, sizeof buffer);
    if (got <= 0) return 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = ::write(STDOUT_FILENO, buffer + done, static_cast<size_t>(got - done));
      if (written <= 0) return 0;  // the service has closed its end
      done += written;
    }
  }
}
