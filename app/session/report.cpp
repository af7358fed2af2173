// The bug report's archive (app/session/report.h).
#include "app/session/report.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "app/session/capture_file.h"
#include "app/session/kept_captures.h"
#include "app/session/tar_gz.h"
#include "base/clock.h"
#include "base/utf8_path.h"
#include "link/discovery.h"
#ifndef _WIN32
#include "link/udev_access.h"
#endif

namespace veltisp::app {
namespace {

namespace fs = std::filesystem;

// A log or a capture is read up to this much; the programs keep both far smaller.
constexpr uint64_t kMaxEntryBytes = 64ull << 20;

// The whole of a file from the state folder when it is a regular file of its own (a link put
// there is not followed), else false; `tooLarge` says when it was left out for its size.
bool ReadStateFile(const std::string& path, std::string& out, uint64_t& tooLarge) {
  // Cleared on each call because MakeReport passes the same variable for file after file. A
  // missing or refused file then returns false with 0 here, and nothing is listed as left out for
  // it.
  tooLarge = 0;
#ifdef _WIN32
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link shows up as a link and is refused. A
  // missing file is no regular file either, so it needs no check of its own.
  if (!fs::is_regular_file(fs::symlink_status(PathFromUtf8(path), ec))) return false;
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  if (out.size() > kMaxEntryBytes) {
    tooLarge = out.size();
    out.clear();
    return false;
  }
  return !in.bad();
#else
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_NONBLOCK keeps a
  // FIFO of that name from holding the open until a writer comes, so that the check below gets to
  // refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // The type and size are asked of the open descriptor, not of the path, so they describe the very
  // file that is read even if the name is replaced meanwhile.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok && static_cast<uint64_t>(info.st_size) > kMaxEntryBytes) {
    tooLarge = static_cast<uint64_t>(info.st_size);
    ok = false;
  }
  out.clear();
  char buffer[1 << 16];
  // `ok` is both the loop's condition and the result: end of file leaves it true, while a read
  // error or too much data clears it.
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is tried again; any other error ends the loop as a failure.
      ok = errno == EINTR;
      continue;
    }
    out.append(buffer, static_cast<size_t>(got));
    // Checked again while reading, since a log can grow after fstat gave its size. At most one
    // buffer (64 KiB) beyond the limit is ever held.
    if (out.size() > kMaxEntryBytes) {
      tooLarge = out.size();
      ok = false;
    }
  }
  close(fd);
  // A failed read hands back no partial contents.
  if (!ok) out.clear();
  return ok;
#endif
}

// Takes and returns UTF-8; going through fs::path puts in the platform's own separator. The bytes
// are copied one by one because u8string() gives char8_t text.
std::string Join(const std::string& folder, const std::string& name) {
  const std::u8string joined = (PathFromUtf8(folder) / PathFromUtf8(name)).u8string();
  return std::string(joined.begin(), joined.end());
}

std::string SystemFact() {
#ifdef _WIN32
  // GetVersionEx answers what the program's manifest asks for; ntdll says what runs.
  std::string text = "Windows";
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll is loaded in every Windows process, so this only looks up its handle: no reference is
  // added and nothing has to be freed.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll) {
    if (auto get = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))) {
      OSVERSIONINFOW info{};
      // The caller must fill in the structure's size before the call.
      info.dwOSVersionInfoSize = sizeof info;
      if (get(&info) == 0) {
        text += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                " build " + std::to_string(info.dwBuildNumber);
      }
    }
    using WineVersionFn = const char*(CDECL*)();
    // Only Wine's ntdll exports this function, so on Windows itself the lookup gives null and
    // nothing is added.
    if (auto wine = reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))))
      text += std::string(" (Wine ") + wine() + ")";
  }
  SYSTEM_INFO system{};
  // The native variant tells a 32-bit process under WOW64 the machine's architecture instead of
  // x86.
  GetNativeSystemInfo(&system);
  text += system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? ", x64"
          : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? ", arm64"
                                                                          : "";
  return text;
#else
  // The kernel without the machine's name, and the distribution's own name for itself.
  std::string text;
  struct utsname names {};
  if (uname(&names) == 0) text = std::string(names.sysname) + " " + names.release + " " + names.machine;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". The line PRETTY_NAME="Some Linux" leaves "Some Linux" in
    // its quotes, the next step drops the first and last character, and the text gains " (Some
    // Linux)".
    std::string name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
    text += " (" + name + ")";
  }
  return text;
#endif
}

// Opens devices of its own, which go when it returns. A failure becomes a line of the text, so a
// report can still be made when the controllers cannot be reached.
std::string ControllersFact(const DeviceOptions& options) {
  RealClock clock;
  Devices devices;
  if (Status opened = OpenDevices(options, clock, devices); !opened.ok())
    return "  cannot be listed: " + opened.message() + "\n";
  const std::vector<link::DeviceInfo> found = link::ListControllers(*devices.backend);
  if (found.empty()) return "  none attached\n";
  std::string text;
  for (const link::DeviceInfo& d : found) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
    text += "  " + d.path + "  " + ids;
    if (!d.product.empty()) text += "  " + d.product;
    if (!d.serial.empty()) text += "  serial " + d.serial;
    text += "\n";
  }
  return text;
}

#ifndef _WIN32
// What decides whether this user may open the controller, without the user's name.
std::string UdevFact() {
  const link::UdevAccessFacts facts = link::ProbeUdevAccess();
  std::string text = "udev rule: " + (facts.rule.empty() ? std::string("not installed") : facts.rule) + "\n";
  text += "group plugdev: ";
  // The order matters: being in the group counts for a process only from login on, so the session
  // is asked before the user's entry, and the third case is left for someone added since.
  if (!facts.groupExists) {
    text += "the system has no such group";
  } else if (facts.sessionHasGroup) {
    text += "the user is in it";
  } else if (facts.userInGroup) {
    text += "the user is in it from the next login (not in this one)";
  } else {
    text += "the user is not in it";
  }
  text += std::string("\nprogram from the veltisp package: ") + (facts.fromPackage ? "yes" : "no") + "\n";
  return text;
}
#endif

// The person's home folder and user name, as the texts a report holds may carry them (a project
// file's path in the log, a controller's path under the home folder).
struct PersonalNames {
  std::string home, user;
};

// A variable that is not set gives an empty name, which WithoutPersonalNames skips. Separators at
// the end of the home folder are cut, so that "/home/u1/" still turns "/home/u1/a" into "~/a" and
// not "~a".
PersonalNames PersonalNamesNow() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  PersonalNames names;
#ifdef _WIN32
  names.home = env("USERPROFILE");
  names.user = env("USERNAME");
#else
  names.home = env("HOME");
  names.user = env("USER");
  if (names.user.empty()) names.user = env("LOGNAME");
#endif
  while (names.home.size() > 1 && (names.home.back() == '/' || names.home.back() == '\\')) names.home.pop_back();
  return names;
}

// Decides where a user name ends. The cast is needed because isalnum is undefined for negative
// char values, which bytes of UTF-8 text can be.
bool NamePart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// `text` with the home folder written as ~ and the user's name, wherever it stands as a word of its
// own, as USER. A name of one letter is left: it would replace that letter everywhere.
std::string WithoutPersonalNames(std::string text, const PersonalNames& names) {
  // The home folder goes first, as it often contains the user name: replacing that first would
  // make "/home/u1/a" into "/home/USER/a", where the home folder is no longer found. A home of "/"
  // is skipped, or every slash would become ~.
  if (names.home.size() > 1) {
    for (size_t at = text.find(names.home); at != std::string::npos; at = text.find(names.home, at + 1))
      text.replace(at, names.home.size(), "~");
  }
  if (names.user.size() > 1) {
    for (size_t at = text.find(names.user); at != std::string::npos;) {
      const size_t end = at + names.user.size();
      // With the user "al", "(al)" becomes "(USER)", but "total" and "al.log" stay: a letter
      // stands before the one, a dot after the other.
      const bool word = (at == 0 || !NamePart(text[at - 1])) && (end == text.size() || !NamePart(text[end]));
      if (word) {
        text.replace(at, names.user.size(), "USER");
        // Goes on behind the 4 letters of "USER" just written; otherwise a user called USER would
        // be found in the same place forever.
        at = text.find(names.user, at + 4);
      } else {
        at = text.find(names.user, at + 1);
      }
    }
  }
  return text;
}

struct FileEntry {
  std::string name;
  std::string what;
  std::string contents;
};

}  // namespace

// Only names the file and creates nothing. The name is exact to the second, and MakeReport refuses
// a file that exists.
std::string ReportFileInStateFolder() {
  const std::string state = StateFolder();
  const std::string name = "veltisp-report-" + UtcNow("%Y%m%d-%H%M%S") + ".tar.gz";
  return state.empty() ? name : Join(state, name);
}

// Everything is gathered in memory before the archive is created, so the facts can count what was
// really read and still go in first.
Result<MadeReport> MakeReport(const std::string& file, const DeviceOptions& devices, const std::string& program) {
  const std::string stamp = UtcNow("%Y%m%d-%H%M%S");
  const std::string state = StateFolder();

  std::vector<FileEntry> entries;
  std::vector<KeptCapture> captures;
  std::vector<std::string> logs;
  std::vector<MadeReport::Entry> leftOut;
  const PersonalNames personal = PersonalNamesNow();
  // A file too large to send is named with its size, so that a report without it is understood.
  auto tooLargeNote = [](uint64_t bytes) {
    // Rounded up to whole MiB: a file one byte over the limit reads as 65 MiB, where rounding down
    // would say 64 MiB, over the 64 MiB.
    return "left out: " + std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB, over the " +
           std::to_string(kMaxEntryBytes >> 20) + " MiB a report takes of one file";
  };
  if (!state.empty()) {
    uint64_t tooLarge = 0;
    for (const char* name : {"veltisp.log", "veltisp.log.1"}) {
      // The comparison goes through std::string so that it compares the text and not two pointers.
      FileEntry log{name, name == std::string("veltisp.log") ? "the window's log" : "the window's older log", {}};
      if (ReadStateFile(Join(state, name), log.contents, tooLarge)) {
        log.contents = WithoutPersonalNames(std::move(log.contents), personal);
        logs.push_back(name);
        entries.push_back(std::move(log));
      } else if (tooLarge > 0) {
        leftOut.push_back({name, tooLargeNote(tooLarge)});
      }
    }
    for (const KeptCapture& capture : ListKeptCaptures(CaptureFolder(state))) {
      FileEntry entry{"captures/" + capture.name, "the reports of an update (veltisp-emu --replay plays it back)", {}};
      // Unlike the logs, a capture is not searched for personal names: it is gzip data, and
      // replacing bytes in it would break it. One removed since the listing is passed over
      // silently.
      if (ReadStateFile(capture.path, entry.contents, tooLarge)) {
        captures.push_back(capture);
        entries.push_back(std::move(entry));
      } else if (tooLarge > 0) {
        leftOut.push_back({entry.name, tooLargeNote(tooLarge)});
      }
    }
  }

  std::string facts = "veltisp report, made " + UtcNow("%Y-%m-%dT%H:%M:%SZ") + "\n";
  facts += "program: " + program + " " + VELTISP_VERSION + "\n";
  facts += VELTISP_FIRMWARE_LINE "\n";  // "firmware: ..."
  facts += "system: " + SystemFact() + "\n";
  facts += "controllers:\n" + ControllersFact(devices);
#ifndef _WIN32
  facts += UdevFact();
#endif
  facts += "captures kept: " + std::to_string(captures.size()) +
           (CapturesTurnedOff() ? " (VELTISP_NO_CAPTURE is set: no new ones are kept)" : "") + "\n";
  facts += std::string("log: ") + (logs.empty() ? "none" : "yes") + "\n";
  // Has to come before `leftOut` is moved into the result below.
  for (const MadeReport::Entry& entry : leftOut) facts += entry.name + ": " + entry.what + "\n";
  facts += "personal data: " + std::string(kReportPrivacy) + "\n";
  // The facts are cleaned as one text, so the controllers' paths and the udev rule's path are
  // covered too.
  entries.insert(entries.begin(), FileEntry{"facts.txt", "the version, its firmware, the system and the controllers",
                                            WithoutPersonalNames(std::move(facts), personal)});

  TarGzWriter archive;
  // The kind of error is told from the words of TarGzWriter's message, so "exists already" must
  // stay the same in both places.
  if (std::string problem = archive.Create(file); !problem.empty())
    return Status(problem.find("exists already") != std::string::npos ? ErrorKind::kBadInput : ErrorKind::kIo, problem);
  MadeReport made;
  made.file = file;
  made.folder = "veltisp-report-" + stamp;
  made.captures = captures.size();
  made.leftOut = std::move(leftOut);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const FileEntry& entry : entries) {
    archive.Add(made.folder + "/" + entry.name, entry.contents, now);
    made.entries.push_back({entry.name, entry.what});
  }
  // Only the answer of Close decides whether the archive counts as written; the size is asked
  // after it, when the file is finished.
  if (std::string problem = archive.Close(); !problem.empty())
    return Status(ErrorKind::kIo, "cannot write " + file + ": " + problem);
  std::error_code ec;
  made.bytes = fs::file_size(PathFromUtf8(file), ec);
  return made;
}

}  // namespace veltisp::app
