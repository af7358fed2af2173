#include "base/trace.h"

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf8_path.h"

namespace veltisp {
namespace {

std::mutex g_traceMutex;
std::map<int, TraceDestination>& Destinations() {
  static std::map<int, TraceDestination> destinations;
  return destinations;
}
int g_nextTraceId = 1;

std::string LocalTimeOfDay() {
  time_t now = time(nullptr);
  tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string WithoutCarriageReturns(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line)
    if (c != '\r') out.push_back(c);
  return out;
}

}  // namespace

std::string ComposeTraceLine(std::string_view text, bool with_time, bool with_line_end,
                             std::string_view hhmmss) {
  std::string line(text);
  if (with_time) {
    line += " (";
    line += hhmmss.empty() ? LocalTimeOfDay() : std::string(hhmmss);
    line += ")";
  }
  if (with_line_end) line += "\r\n";
  return line;
}

void TraceLine(std::string_view text, bool with_time, bool with_line_end) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  if (Destinations().empty()) return;
  const std::string line = ComposeTraceLine(text, with_time, with_line_end);
  for (auto& [id, destination] : Destinations()) destination(line);
}

int AttachTraceDestination(TraceDestination destination) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  int id = g_nextTraceId++;
  Destinations().emplace(id, std::move(destination));
  return id;
}

void DetachTraceDestination(int id) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  Destinations().erase(id);
}

int AttachStderrTrace() {
  return AttachTraceDestination([](const std::string& line) {
    std::string out = WithoutCarriageReturns(line);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  });
}

int AttachFileTrace(const std::string& path, size_t max_bytes) {
  std::error_code ec;
  const std::filesystem::path p = PathFromUtf8(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return -1;
  struct FileState {
    std::FILE* file = nullptr;
    std::string path;
    size_t max_bytes = 0;
    FileState() = default;
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    ~FileState() {
      if (file) std::fclose(file);
    }
  };
  auto state = std::make_shared<FileState>();
  state->file = f;
  state->path = path;
  state->max_bytes = max_bytes;
  return AttachTraceDestination([state](const std::string& line) {
    if (!state->file) return;
    std::string out = WithoutCarriageReturns(line);
    long size = std::ftell(state->file);
    if (size >= 0 && static_cast<size_t>(size) + out.size() > state->max_bytes) {
      std::fclose(state->file);
#ifdef _WIN32
      // Windows' rename() refuses to replace an existing file.
      std::remove((state->path + ".1").c_str());
#endif
      std::rename(state->path.c_str(), (state->path + ".1").c_str());
      state->file = std::fopen(state->path.c_str(), "ab");
      if (!state->file) return;
    }
    std::fwrite(out.data(), 1, out.size(), state->file);
    std::fflush(state->file);
  });
}

}  // namespace veltisp
