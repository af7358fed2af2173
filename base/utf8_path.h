// A file system path from UTF-8 text, the tool's encoding for every name it handles.
//
// On Linux a path is bytes and this is the plain constructor. On Windows libstdc++ reads a narrow
// string byte by byte rather than as UTF-8 (whatever the code page), so "dé" would name another
// folder; a UTF-8 string (char8_t) is converted properly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veltisp {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
#else
  return std::filesystem::path(utf8);
#endif
}

}  // namespace veltisp
