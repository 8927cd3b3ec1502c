/*
 * Reads and writes string arrays as XML property lists through libplist. Reading loads the whole
 * file, parses it and copies the strings out before the tree is freed; writing builds a tree,
 * prints it to a buffer and passes that to writeFileAtomically.
 */
#include "platform/PropertyList.h"

#include <cstdio>
#include <cstdlib>

#include <plist/plist.h>

#include "platform/AtomicFile.h"

namespace q58::platform {

std::optional<std::vector<std::string>> readStringList(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return std::nullopt;
  std::string xml;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) xml.append(buffer, n);
  std::fclose(file);
  if (xml.empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  // root stays null when the text cannot be parsed.
  if (!root) return std::nullopt;
  std::optional<std::vector<std::string>> result;
  if (plist_get_node_type(root) == PLIST_ARRAY) {
    // An array without strings gives an empty list, which callers can tell from none.
    result.emplace();
    for (uint32_t i = 0; i < plist_array_get_size(root); ++i) {
      plist_t item = plist_array_get_item(root, i);
      // Other node types are skipped, so an array of 5 and "a" reads as just "a".
      if (plist_get_node_type(item) != PLIST_STRING) continue;
      char* value = nullptr;
      plist_get_string_val(item, &value);
      result->emplace_back(value ? value : "");
      // libplist allocates the copy for the caller, while item still belongs to root.
      std::free(value);
    }
  }
  plist_free(root);
  return result;
}

std::optional<std::string> readFirstString(const std::string& path) {
  auto list = readStringList(path);
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}

bool writeStringList(const std::string& path, const std::vector<std::string>& strings) {
  plist_t root = plist_new_array();
  // The array takes ownership of each new string node, so freeing root frees them too.
  for (const auto& s : strings) plist_array_append_item(root, plist_new_string(s.c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  plist_free(root);
  if (!xml) return false;

  // Private to the user, as the working files they name are.
  const bool ok = writeFileAtomically(path, std::string_view(xml, length), 0600).ok();
  std::free(xml);
  return ok;
}

}  // namespace q58::platform
