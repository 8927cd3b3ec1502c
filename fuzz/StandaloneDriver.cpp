// Runs one fuzz entry point without libFuzzer (GCC has none): first over the files named on
// the command line (a folder stands for the files in it), then over a fixed number of
// inputs made from them by seeded mutation, so that every run tries the same inputs.
//
//   fuzz_<target> [-runs=N] [-seed=S] [-max_len=N] [-dict=FILE] [-timeout=SECONDS] [FILE|FOLDER]...
//
// Options are spelt as libFuzzer spells them, and the dictionary is in libFuzzer's format,
// so the same command line and files serve both. An input that crashes, trips a sanitizer
// or runs longer than the timeout is written to crash-<hash> or timeout-<hash> in the
// current folder; run the program with that file alone to replay it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when a sanitizer runtime is linked: called before a sanitizer ends the process.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input being run, for the handlers that write it out.
volatile bool running = false;
const std::uint8_t* currentData = nullptr;
std::size_t currentSize = 0;

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

// Writes the current input to <prefix>-<hash>; only async-signal-safe calls.
void writeCurrentInput(const char* prefix) {
  if (!running) return;
  char name[64];
  std::size_t n = 0;
  for (const char* p = prefix; *p && n < 40; ++p) name[n++] = *p;
  name[n++] = '-';
  std::uint64_t hash = fnv1a(currentData, currentSize);
  for (int shift = 60; shift >= 0; shift -= 4) name[n++] = "0123456789abcdef"[(hash >> shift) & 0xf];
  name[n] = '\0';
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < currentSize) {
      ssize_t written = ::write(fd, currentData + done, currentSize - done);
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
    ::close(fd);
  }
  const char* before = "\nfuzz: the input was written to ";
  (void)!::write(STDERR_FILENO, before, std::strlen(before));
  (void)!::write(STDERR_FILENO, name, n);
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void onDeath() { writeCurrentInput("crash"); }

void onFatalSignal(int signal) {
  writeCurrentInput("crash");
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void onTimeout(int) {
  const char* message = "\nfuzz: an input ran longer than the timeout\n";
  (void)!::write(STDERR_FILENO, message, std::strlen(message));
  writeCurrentInput("timeout");
  ::_exit(70);
}

// splitmix64: the same sequence on every platform and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // 0 .. bound - 1; 0 when bound is 0.
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
  bool oneIn(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

struct Options {
  std::size_t runs = 0;
  std::uint64_t seed = 1;
  std::size_t maxLength = 4096;
  unsigned timeoutSeconds = 20;
  std::optional<std::string> dictionary;
  std::vector<std::string> inputs;
};

bool readFile(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// libFuzzer's dictionary: one quoted token a line, optionally named (name="..."), with
// \\, \" and \xNN escapes; "#" starts a comment line.
std::vector<Bytes> readDictionary(const std::string& path) {
  std::vector<Bytes> tokens;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fuzz: cannot read the dictionary %s\n", path.c_str());
    std::exit(2);
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::string line; std::getline(in, line);) {
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Bytes token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token.push_back(static_cast<std::uint8_t>(line[i]));
      } else if (line[i + 1] == 'x' && i + 3 < close && hex(line[i + 2]) >= 0 && hex(line[i + 3]) >= 0) {
        token.push_back(static_cast<std::uint8_t>(hex(line[i + 2]) * 16 + hex(line[i + 3])));
        i += 3;
      } else {
        token.push_back(static_cast<std::uint8_t>(line[++i]));
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!argument.starts_with(name)) return std::nullopt;
      return std::string(argument.substr(name.size()));
    };
    if (auto runs = value("-runs=")) options.runs = std::stoull(*runs);
    else if (auto seed = value("-seed=")) options.seed = std::stoull(*seed);
    else if (auto length = value("-max_len=")) options.maxLength = std::stoull(*length);
    else if (auto timeout = value("-timeout=")) options.timeoutSeconds = static_cast<unsigned>(std::stoul(*timeout));
    else if (auto dictionary = value("-dict=")) options.dictionary = *dictionary;
    else if (argument.starts_with("-")) std::fprintf(stderr, "fuzz: ignoring the option %s\n", argv[i]);
    else options.inputs.emplace_back(argument);
  }
  return options;
}

class Mutator {
 public:
  Mutator(Random& random, std::vector<Bytes> dictionary, std::size_t maxLength)
      : random_(random), dictionary_(std::move(dictionary)), maxLength_(maxLength) {}

  // One to four changes of base; other is a second input to splice from.
  Bytes mutate(Bytes data, const Bytes& other) {
    int changes = 1 + static_cast<int>(random_.below(4));
    for (int i = 0; i < changes; ++i) change(data, other);
    if (data.size() > maxLength_) data.resize(maxLength_);
    return data;
  }

  Bytes randomBytes() {
    // Mostly short inputs: they are quick, and long ones come from growing seeds.
    std::size_t length = random_.below(std::min<std::size_t>(maxLength_, random_.oneIn(8) ? 1024 : 64) + 1);
    Bytes data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random_.next());
    return data;
  }

 private:
  static constexpr std::uint8_t INTERESTING[] = {0x00, 0x01, 0x02, 0x03, 0x0a, 0x20, 0x2c, 0x30,
                                                 0x39, 0x3a, 0x41, 0x61, 0x67, 0x7f, 0x80, 0xa5,
                                                 0xc3, 0xfe, 0xff};

  std::size_t position(const Bytes& data) { return random_.below(data.size()); }

  void insert(Bytes& data, std::size_t at, const Bytes& bytes) {
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  }

  void change(Bytes& data, const Bytes& other) {
    switch (random_.below(12)) {
      case 0:  // flip a bit
        if (!data.empty()) data[position(data)] ^= static_cast<std::uint8_t>(1u << random_.below(8));
        break;
      case 1:  // any byte
        if (!data.empty()) data[position(data)] = static_cast<std::uint8_t>(random_.next());
        break;
      case 2:  // a byte the parsers treat specially
        if (!data.empty()) data[position(data)] = INTERESTING[random_.below(std::size(INTERESTING))];
        break;
      case 3:  // a small step up or down
        if (!data.empty()) data[position(data)] += static_cast<std::uint8_t>(random_.below(9)) - 4;
        break;
      case 4: {  // insert a few bytes
        Bytes bytes(1 + random_.below(8));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random_.next());
        insert(data, random_.below(data.size() + 1), bytes);
        break;
      }
      case 5:  // erase a range
        if (!data.empty()) {
          std::size_t from = position(data);
          std::size_t n = 1 + random_.below(std::min<std::size_t>(data.size() - from, 32));
          data.erase(data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(from + n));
        }
        break;
      case 6:  // copy a range elsewhere
        if (!data.empty()) {
          std::size_t from = position(data);
          std::size_t n = 1 + random_.below(std::min<std::size_t>(data.size() - from, 64));
          Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(from),
                      data.begin() + static_cast<std::ptrdiff_t>(from + n));
          insert(data, random_.below(data.size() + 1), piece);
        }
        break;
      case 7:  // insert a dictionary token
      case 8:  // overwrite with one
        if (!dictionary_.empty()) {
          const Bytes& token = dictionary_[random_.below(dictionary_.size())];
          std::size_t at = random_.below(data.size() + 1);
          if (random_.oneIn(2) || at + token.size() > data.size()) {
            insert(data, at, token);
          } else {
            std::copy(token.begin(), token.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
          }
        }
        break;
      case 9:  // splice: a head of this input, a tail of the other
        if (!other.empty()) {
          std::size_t keep = random_.below(data.size() + 1);
          std::size_t from = random_.below(other.size());
          data.resize(keep);
          data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      case 10:  // truncate
        data.resize(random_.below(data.size() + 1));
        break;
      default:  // repeat a byte
        if (!data.empty()) {
          std::size_t at = position(data);
          insert(data, at, Bytes(1 + random_.below(16), data[at]));
        }
        break;
    }
  }

  Random& random_;
  std::vector<Bytes> dictionary_;
  std::size_t maxLength_;
};

void run(const Bytes& input, unsigned timeoutSeconds) {
  currentData = input.data();
  currentSize = input.size();
  running = true;
  ::alarm(timeoutSeconds);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  ::alarm(0);
  running = false;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  Options options = parseOptions(argc, argv);

  if (__sanitizer_set_death_callback) {
    __sanitizer_set_death_callback(onDeath);
    ::signal(SIGABRT, onFatalSignal);  // a failed check; the sanitizers leave SIGABRT alone
  } else {
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, onFatalSignal);
  }
  ::signal(SIGALRM, onTimeout);

  std::vector<Bytes> seeds;
  for (const std::string& name : options.inputs) {
    std::filesystem::path path(name);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(path);
    }
    for (const auto& file : files) {
      Bytes bytes;
      if (!readFile(file, bytes)) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", file.c_str());
        return 2;
      }
      seeds.push_back(std::move(bytes));
    }
  }

  const auto started = std::chrono::steady_clock::now();
  for (const Bytes& seed : seeds) run(seed, options.timeoutSeconds);

  Random random(options.seed);
  Mutator mutator(random, options.dictionary ? readDictionary(*options.dictionary) : std::vector<Bytes>{},
                  options.maxLength);
  // Recent inputs are mutated further, so that changes add up over the run.
  std::vector<Bytes> recent;
  constexpr std::size_t RECENT = 64;
  for (std::size_t i = 0; i < options.runs; ++i) {
    Bytes input;
    if (seeds.empty() || random.oneIn(8)) {
      input = mutator.randomBytes();
    } else {
      const bool fromRecent = !recent.empty() && random.oneIn(2);
      const Bytes& base = fromRecent ? recent[random.below(recent.size())] : seeds[random.below(seeds.size())];
      input = mutator.mutate(base, seeds[random.below(seeds.size())]);
    }
    run(input, options.timeoutSeconds);
    if (recent.size() < RECENT) recent.push_back(std::move(input));
    else recent[random.below(RECENT)] = std::move(input);
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("fuzz: %zu given inputs and %zu generated (seed %llu) ran in %lld ms\n", seeds.size(), options.runs,
              static_cast<unsigned long long>(options.seed), static_cast<long long>(elapsed.count()));
  return 0;
}
