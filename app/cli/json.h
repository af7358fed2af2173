// Minimal JSON text helpers for the command line's --json output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace veltisp::cli {

// A JSON string literal, quotes included.
inline std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

inline const char* JsonBool(bool b) { return b ? "true" : "false"; }

}  // namespace veltisp::cli
