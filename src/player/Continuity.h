#pragma once
// Whether one file of pages goes on where another ends: the camera numbers every page it
// writes (the sub-table's serial index, a 32-bit count in card order), so when the first
// stream page of a file carries the number after the last stream page of another, the two
// are consecutive pieces of one recording and a frame may run from one into the other.
// The earlier file ends at its unit cut when it has one: the pages behind it are an older
// recording's. Files are told apart by their content (chunk file or recording file).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q58::player {

class PageFile;

// The serial index of a stream page (PAGE_SIZE bytes); none for a page that is no stream
// page.
std::optional<std::uint32_t> serialIndexOf(const std::uint8_t* page);

// The serial indexes of a file's first stream page and of its last one before its unit
// cut. fd: open for reading (pread; the file position is left alone); size: its length.
// None when the file holds no stream page there or cannot be read.
std::optional<std::uint32_t> firstSerialIndex(int fd, std::int64_t size);
std::optional<std::uint32_t> lastSerialIndex(int fd, std::int64_t size);

// True when later's first stream page is numbered one after earlier's last one (before
// earlier's unit cut). False when either holds no stream page or cannot be read.
// Reads the whole earlier file for its cut: call it off the connection queue.
bool continuesInto(int earlierFd, std::int64_t earlierSize, int laterFd, std::int64_t laterSize);
// The same for named files, opened through the platform's opener.
bool continuesInto(const std::string& earlier, const std::string& later);

// Whole pages in file order, as PageFile holds a neighbour's: the serial index of their
// first and of their last stream page.
std::optional<std::uint32_t> firstSerialIndex(const std::vector<std::uint8_t>& pages);
std::optional<std::uint32_t> lastSerialIndex(const std::vector<std::uint8_t>& pages);

// The same for the pages of an open file between from and end, read with its offset kept.
std::optional<std::uint32_t> firstSerialIndex(PageFile& file, std::int64_t from, std::int64_t end);
std::optional<std::uint32_t> lastSerialIndex(PageFile& file, std::int64_t from, std::int64_t end);

// Pages of an open file between from and end (its pages' end, a unit's cut applied),
// read with the file's offset kept. The first count pages:
std::vector<std::uint8_t> firstPages(PageFile& file, std::int64_t from, std::int64_t end, std::size_t count);
// The last pages, from the one where the last key frame of each stream begins, at most
// count of them; none when the main stream's last key frame lies further back (then from
// the main one's when only the sub stream's does).
std::vector<std::uint8_t> lastGroupPages(PageFile& file, std::int64_t from, std::int64_t end, std::size_t count);

}  // namespace q58::player
