// Reading a capture for replay; see recording.h for the format.
#include "emu/recording.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace veltisp::emu {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// " XX XX ... XX": exactly kReportSize bytes.
bool ParseBytes(const std::string& line, size_t from, Report& out) {
  size_t at = from;
  for (size_t i = 0; i < kReportSize; ++i) {
    if (at + 3 > line.size() || line[at] != ' ') return false;
    const int high = HexDigit(line[at + 1]), low = HexDigit(line[at + 2]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
    at += 3;
  }
  return at == line.size();
}

}  // namespace

std::string ParseRecording(const std::string& text, Recording& out) {
  out.steps.clear();
  std::istringstream in(text);
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    RecordedStep step;
    step.line = number;
    if (line == "! gone") {
      step.kind = RecordedStep::Kind::kGone;
    } else if ((line[0] == '>' || line[0] == '<') && ParseBytes(line, 1, step.bytes)) {
      step.kind = line[0] == '>' ? RecordedStep::Kind::kWritten : RecordedStep::Kind::kRead;
    } else {
      return "line " + std::to_string(number) + " of " + (out.source.empty() ? "the capture" : out.source) +
             " is not a report (\"> \" or \"< \" and 64 bytes in hex) or \"! gone\"";
    }
    out.steps.push_back(step);
  }
  bool wrote = false;
  for (const RecordedStep& step : out.steps) wrote = wrote || step.kind == RecordedStep::Kind::kWritten;
  if (!wrote) return (out.source.empty() ? std::string("the capture") : out.source) + " holds no report the tool wrote";
  return {};
}

std::string LoadRecording(const std::string& path, Recording& out) {
  // zlib reads a plain file as it is and a gzip one (a kept capture) uncompressed.
#ifdef _WIN32
  // The path is UTF-8, which a narrow string does not mean to the C library there.
  const std::filesystem::path wide(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  gzFile in = gzopen_w(wide.c_str(), "rb");
#else
  gzFile in = gzopen(path.c_str(), "rb");
#endif
  if (!in) return "cannot read the capture " + path + ": " + std::strerror(errno);
  std::string text;
  char buffer[1 << 16];
  int got = 0;
  while ((got = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  int code = Z_OK;
  const std::string error = got < 0 ? gzerror(in, &code) : "";
  gzclose(in);
  // A capture cut short (the program that wrote it was killed) keeps what it holds; only a file
  // that cannot be read at all, or is no gzip beyond its start, is refused.
  if (got < 0 && code != Z_BUF_ERROR)
    return "cannot read the capture " + path + ": " + (code == Z_ERRNO ? std::strerror(errno) : error);
  out.source = path;
  return ParseRecording(text, out);
}

}  // namespace veltisp::emu
