// The one file a person attaches to a bug report: an archive of what the programs left in the
// state folder (the log, the kept captures of the last updates) and facts gathered now: the
// version and the image it carries, the system, the controllers attached and, on Linux, whether
// the udev rule is installed and the user is in its group. Nothing else is read: no file outside
// the state folder, no user or host name. veltisp-cli report makes it, and so do the windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/session/devices.h"
#include "base/status.h"

namespace veltisp::app {

// What personal data a report holds, said where the person reads what went in.
inline constexpr const char* kReportPrivacy =
    "the home folder is written as ~ and the user name as USER in the log and the facts; the "
    "controllers' serial numbers remain; the captures go in as they were kept (each update's "
    "reports and how it ended)";

struct MadeReport {
  struct Entry {
    std::string name;  // in the archive, below its folder
    std::string what;  // for the person
  };
  std::string file;
  uint64_t bytes = 0;
  std::string folder;  // the archive's one folder
  std::vector<Entry> entries;
  size_t captures = 0;  // kept captures it holds
  std::vector<Entry> leftOut;  // files of the state folder it does not hold, and why
};

// Writes the archive `file`, which must not exist yet (kBadInput when it does; kIo when it cannot
// be written, and nothing half-made is left), naming `program` as the one that made it and
// listing the controllers `devices` reach.
Result<MadeReport> MakeReport(const std::string& file, const DeviceOptions& devices, const std::string& program);

// Where a window puts its report: veltisp-report-DATE-TIME.tar.gz in the state folder (the
// current folder when there is none).
std::string ReportFileInStateFolder();

}  // namespace veltisp::app
