#include "card/CardList.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "card/MarkTable.h"
#include "card/RecordTime.h"
#include "pagescripts/Recordings.h"
#include "platform/Log.h"

namespace q58::card {
namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// The chunk file's bytes up to the mark table's end: read a block at a time, and no
// further than the block holding the first slot without the head (where the scan stops),
// the file's end or LIST_READ_SIZE. A full card's table is about 1 MB of the 32 MiB, so
// the rest is never read or held. False when the file cannot be opened (logged as an
// empty table). A read error throws.
bool readChunk(const std::string& chunkPath, std::vector<std::uint8_t>& bytes) {
  constexpr size_t BLOCK = 1024 * 1024;  // a whole number of slots
  int fd = ::open(chunkPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  bytes.clear();
  size_t got = 0;
  bool tableEnded = false;
  while (!tableEnded && got < LIST_READ_SIZE) {
    const size_t blockStart = got;
    bytes.resize(std::min(LIST_READ_SIZE, got + BLOCK));
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + chunkPath);
      if (n == 0) {
        tableEnded = true;  // the file's end
        break;
      }
      got += static_cast<size_t>(n);
    }
    for (size_t slot = blockStart; !tableEnded && slot + MARKTABLE_SLOT_SIZE <= got; slot += MARKTABLE_SLOT_SIZE) {
      tableEnded = !std::equal(MARKTABLE_HEAD.begin(), MARKTABLE_HEAD.end(), bytes.data() + slot);
    }
  }
  bytes.resize(got);
  return true;
}

// The card list form of PlayerConf.js: the list tail with the card's labels, card unit
// paths, duration "30" each, the chunk file as default and duration 0.
void writeListScript(std::FILE* SDF, const std::vector<MarktableStruct>& entries,
                     const std::string& chunkPath) {
  bool firstentry = true;
  auto element = [&](const std::string& text) {
    if (!firstentry) std::fputs(", ", SDF);
    firstentry = false;
    std::fputs(pagescripts::stringElement(text).c_str(), SDF);
  };

  std::fputs("ts_display = [", SDF);
  firstentry = true;
  for (size_t k = 0; k < entries.size(); ++k) {
    bool marked = k == 0 || entries[k].bRecordStart() == 1;
    element(listTimeText(bytes_to_time(entries[k].FirstClusterRecordTime()), marked));
  }
  std::fputs("];\nts_path = [", SDF);
  firstentry = true;
  // The whole path with its whole unit number, however long the documents folder's path.
  for (size_t k = 0; k < entries.size(); ++k)
    element(chunkPath + "?" + std::to_string(FIRST_DATA_UNIT + k));
  std::fputs("];\nts_duration = [", SDF);
  firstentry = true;
  for (size_t k = 0; k < entries.size(); ++k) element("30");
  std::fputs("];\ndefaultVideo = ", SDF);
  std::fputs(pagescripts::stringElement(chunkPath).c_str(), SDF);
  std::fputs(";\n", SDF);
  std::fputs("defaultVideoDuration = 0", SDF);
  std::fputs(";\n", SDF);
}

void listFromChunk(const std::string& chunkPath, const std::string& confPath) {
  std::vector<std::uint8_t> bytes;
  if (!readChunk(chunkPath, bytes)) {
    log::system("讀取Marktable1完畢 : 共{}筆資料", 0);
    return;
  }
  if (bytes.empty()) log::system("0 Byte \n");

  File SDF(std::fopen(confPath.c_str(), "w"));
  log::system("Conf file at {}\n", confPath);
  std::vector<MarktableStruct> entries = scanMarkTable(bytes.data(), bytes.size());
  if (SDF) {
    log::system("SD-card File Write.");
    writeListScript(SDF.get(), entries, chunkPath);
  }
}

}  // namespace

void myThreadUpdateUI_List(platform::PageBridge& bridge) {
  log::system("Thread Finished");
  bridge.updateUI_List();
}

void GetSDList(CardAccess& card, platform::PageBridge& bridge, const std::string& confPath) {
  if (!card.authorizeCardAccess()) return;
  bridge.showLoading();
  ReadOutcome outcome = card.readCardUnits(MARKTABLE_FIRST_UNIT, MARKTABLE_UNIT_COUNT);
  if (outcome == ReadOutcome::NotStarted) return;

  try {
    if (outcome == ReadOutcome::Succeeded) listFromChunk(card.config().chunkPath, confPath);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Can't open %s\n", std::strerror(errno));
    log::system("{} \n", failure.what());
  }
  bridge.performOnMainThread([&bridge] { myThreadUpdateUI_List(bridge); });
}

}  // namespace q58::card
