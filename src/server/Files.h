#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Status.h"

// The working files of the commands and the file operations they need, each reporting
// success as the log lines require. Thread: any.
namespace q58::server::files {

// In the documents folder.
inline constexpr const char* SELECT_SCRIPT = "select0925.js";
inline constexpr const char* CONF_SCRIPT = "PlayerConf.js";
inline constexpr const char* IMAGE_PLIST = "Image.plist";
inline constexpr const char* DIR_PATH_PLIST = "DirPath.plist";
inline constexpr const char* SOURCE_PLIST = "vSource.plist";
inline constexpr const char* SPRITE_PLIST = "Sprite.plist";
inline constexpr const char* SNAPSHOT_TEXT = "jpeg_text0921.txt";
inline constexpr const char* SNAPSHOT_FOLDER = "temp";
// In the temporary folder.
inline constexpr const char* FIXED_SNAP_PLIST = "FixedSnap.plist";
inline constexpr const char* FIXED_BACKUP_PLIST = "FixedBackup.plist";
// The last folder an export from the page went to, in the temporary folder too.
inline constexpr const char* FIXED_EXPORT_PLIST = "FixedExport.plist";

std::string join(const std::string& folder, const std::string& name);
std::string lastComponent(const std::string& path);
std::string parentFolder(const std::string& path);

// The file's bytes; none when it cannot be read.
std::optional<std::string> readBytes(const std::string& path);
// Adds the bytes at the file's end, creating it when absent.
platform::Status appendBytes(const std::string& path, const std::string& bytes);
// The size of a regular file; 0 when absent or unreadable.
std::uint64_t fileSize(const std::string& path);

// Removes one file (or empty folder); false when absent or not removable.
bool removeItem(const std::string& path);
// Removes a folder with everything in it; false when absent or not removable.
bool removeTree(const std::string& path);
bool exists(const std::string& path);
bool isFolder(const std::string& path);

// A move that never replaces an existing target; it fails when the target exists, the
// source is missing or the target folder cannot be written. Across file systems it copies,
// then removes the source.
platform::Status moveNoReplace(const std::string& from, const std::string& to);

// How "%@" prints an absent value.
inline std::string printed(const std::optional<std::string>& value) { return value ? *value : "(null)"; }

}  // namespace q58::server::files
