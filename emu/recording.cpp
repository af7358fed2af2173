// Reading a capture for replay; see recording.h for the format.
#include "emu/recording.h"

#include <cerrno>
#include <cstring>
#include <fstream>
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read the capture " + path + ": " + std::strerror(errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return "cannot read the capture " + path + ": " + std::strerror(errno);
  out.source = path;
  return ParseRecording(text.str(), out);
}

}  // namespace veltisp::emu
