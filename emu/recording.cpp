// Reading a capture for replay; see recording.h for the format.
#include "emu/recording.h"

#include <zlib.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>


namespace veltisp::emu {
namespace {

// Chunk flags of a tunnel report (byte 2) and the access code of a word read.
constexpr uint8_t kFlagFirst = 0x00;
constexpr uint8_t kFlagLast = 0xFF;
constexpr uint8_t kAccessReadWord = 0x02;

std::string Hex8(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// " XX XX ... XX": exactly kReportSize bytes.
bool ParseBytes(std::string_view line, size_t from, Report& out) {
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

// Takes a capture line by line: the same rules for a file streamed and a text in memory.
class Parser {
 public:
  explicit Parser(Recording& out) : out_(out) {
    out_.steps.clear();
    out_.writer_version.clear();
    out_.cut_line = 0;
  }

  // `complete`: the line ended with a line feed (only the last one may not).
  std::string Line(std::string_view line, size_t number, bool complete) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    if (line[0] == '#') {
      constexpr std::string_view kWriter = "# veltisp ";
      if (complete && out_.writer_version.empty() && line.substr(0, kWriter.size()) == kWriter) {
        const std::string_view rest = line.substr(kWriter.size());
        out_.writer_version = std::string(rest.substr(0, rest.find_first_of(", ")));
      }
      return {};
    }
    RecordedStep step;
    step.line = number;
    if (line == "! gone") {
      step.kind = RecordedStep::Kind::kGone;
    } else if ((line[0] == '>' || line[0] == '<') && ParseBytes(line, 1, step.bytes)) {
      step.kind = line[0] == '>' ? RecordedStep::Kind::kWritten : RecordedStep::Kind::kRead;
    } else if (!complete) {
      out_.cut_line = number;
      return {};
    } else {
      return "line " + std::to_string(number) + " of " + Source() +
             " is not a report (\"> \" or \"< \" and 64 bytes in hex) or \"! gone\"";
    }
    if (std::string problem = CheckOrder(step); !problem.empty()) return problem;
    out_.steps.push_back(step);
    return {};
  }

  std::string Finish() {
    for (const RecordedStep& step : out_.steps)
      if (step.kind == RecordedStep::Kind::kWritten) return {};
    return Source() + " holds no report the tool wrote";
  }

  std::string Source() const { return out_.source.empty() ? "the capture" : out_.source; }

 private:
  // Each report read answers what was written before it: a read before anything was written
  // (since the start or an unplug), or the answer to a word read (carrying the read's tag) before
  // any such read, means the lines were moved.
  std::string CheckOrder(const RecordedStep& step) {
    std::string why;
    switch (step.kind) {
      case RecordedStep::Kind::kGone:
        wrote_ = false;
        frame_open_ = false;
        pending_reads_.fill(0);
        return {};
      case RecordedStep::Kind::kWritten: {
        wrote_ = true;
        const uint8_t flag = step.bytes[2];
        const bool was_open = frame_open_;
        if (flag == kFlagFirst) frame_open_ = true;
        if (flag != kFlagLast) return {};
        frame_open_ = false;
        if (was_open) return {};
        const auto f = WholeFrame(step.bytes, why);
        if (f && f->size() == 11 && (*f)[4] == kAccessReadWord) ++pending_reads_[(*f)[9]];
        return {};
      }
      case RecordedStep::Kind::kRead: {
        const std::string at = "line " + std::to_string(step.line) + " of " + Source();
        if (!wrote_)
          return at + " is a report read before any report written: the capture's lines were reordered";
        const auto f = WholeFrame(step.bytes, why);
        if (!f || f->size() != 10 || (*f)[4] == 0) return {};  // not an answer to a read
        if (pending_reads_[(*f)[4]] == 0)
          return at + " answers a read (tag " + Hex8((*f)[4]) +
                 ") that was not written before it: the capture's lines were reordered";
        --pending_reads_[(*f)[4]];
        return {};
      }
    }
    return {};
  }

  Recording& out_;
  bool wrote_ = false;       // a report was written since the start or the last unplug
  bool frame_open_ = false;  // the tool's reports: a frame of several chunks is under way
  std::array<uint32_t, 256> pending_reads_{};  // word reads written and not answered, by tag
};

}  // namespace

std::string VersionNote(const Recording& recording, std::string_view emulator_version) {
  if (recording.writer_version.empty() || recording.writer_version == emulator_version) return {};
  return "the capture was written by veltisp " + recording.writer_version + ", this is veltisp-emu " +
         std::string(emulator_version) + ": a difference may come from the versions";
}

std::string ParseRecording(const std::string& text, Recording& out) {
  Parser parser(out);
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const bool complete = end != std::string::npos;
    const std::string_view line(text.data() + at, (complete ? end : text.size()) - at);
    if (std::string problem = parser.Line(line, ++number, complete); !problem.empty()) return problem;
    at = complete ? end + 1 : text.size();
  }
  return parser.Finish();
}

std::string LoadRecording(const std::string& path, Recording& out, uint64_t max_text_bytes) {
  const std::string name = "the capture " + path;
  // Only a regular file: a FIFO or a device would be waited on or read for ever. O_NONBLOCK lets
  // the open of a FIFO return at once, so that it can be refused.
#ifdef _WIN32
  // The path is UTF-8, which a narrow string does not mean to the C library there.
  const std::filesystem::path wide(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(wide, error);
  if (error) return "cannot read " + name + ": " + error.message();
  if (!std::filesystem::is_regular_file(status)) return name + " is not a regular file";
  const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return "cannot read " + name + ": " + std::strerror(errno);
#else
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot read " + name + ": " + std::strerror(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool isDir = S_ISDIR(st.st_mode);
    close(fd);
    return name + " is not a regular file (" +
           (isDir ? "a directory" : S_ISFIFO(st.st_mode) ? "a FIFO" : "a device or a socket") + ")";
  }
#endif
  // zlib reads a plain file as it is and a gzip one (a kept capture) uncompressed.
  gzFile in = gzdopen(fd, "rb");
  if (!in) {
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    return "cannot read " + name + ": out of memory";
  }
  out.source = path;
  Parser parser(out);
  std::string problem;
  std::string line;  // the line under way, at most kMaxCaptureLineBytes
  bool skipping = false;  // through the rest of an overlong comment
  size_t number = 0;
  uint64_t total = 0;
  std::vector<char> buffer(1 << 16);
  int got = 0;
  while (problem.empty() && (got = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    total += static_cast<uint64_t>(got);
    if (total > max_text_bytes) {
      problem = name + " holds more than " + std::to_string(max_text_bytes >> 20) +
                " MiB of text, the most a replay reads";
      break;
    }
    for (const char* at = buffer.data(); problem.empty() && at < buffer.data() + got;) {
      const char* end = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(buffer.data() + got - at)));
      const char* stop = end ? end : buffer.data() + got;
      if (!skipping) line.append(at, stop);
      if (line.size() > kMaxCaptureLineBytes) {
        if (line[0] != '#') {
          problem = "line " + std::to_string(number + 1) + " of " + path + " is longer than " +
                    std::to_string(kMaxCaptureLineBytes) + " bytes: not a capture";
          break;
        }
        skipping = true;
        line.clear();
      }
      if (!end) break;
      if (!skipping) problem = parser.Line(line, ++number, true);
      else ++number;
      skipping = false;
      line.clear();
      at = end + 1;
    }
  }
  int code = Z_OK;
  const std::string zlibError = got < 0 ? gzerror(in, &code) : "";
  gzclose(in);
  if (!problem.empty()) return problem;
  // A capture cut short (the program that wrote it was killed) keeps what it holds; only a file
  // that cannot be read at all, or is no gzip beyond its start, is refused.
  if (got < 0 && code != Z_BUF_ERROR)
    return "cannot read " + name + ": " + (code == Z_ERRNO ? std::strerror(errno) : zlibError);
  if (!line.empty() && !skipping)
    if (problem = parser.Line(line, ++number, false); !problem.empty()) return problem;
  return parser.Finish();
}

}  // namespace veltisp::emu
