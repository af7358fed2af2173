// veltisp-cli report: one archive a person attaches to a bug report (app/session/report.h says
// what it holds); this command names the file and tells what went in.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "app/cli/commands.h"
#include "app/cli/json.h"
#include "app/session/capture_file.h"
#include "app/session/devices.h"
#include "app/session/report.h"

namespace veltisp::cli {
namespace {

// CLI11 fills this during the parse and RunReport reads it afterwards; an empty file selects the
// default name.
struct ReportArgs {
  std::string file;
  bool json = false;
  app::DeviceOptions device;
};

constexpr const char* kReportAbout =
    "Writes one archive (.tar.gz) to attach to a bug report: the window's log and the captures\n"
    "of the last updates from the state folder, and facts gathered now: this version and the\n"
    "firmware it carries, the system, the controllers attached and, on Linux, whether the udev\n"
    "rule is installed and the user is in its group. Nothing else is read: no file from outside\n"
    "the state folder, no user or computer name.\n";

constexpr const char* kReportNotes =
    "The state folder is $XDG_STATE_HOME/veltisp (~/.local/state/veltisp) on Linux and\n"
    "%LOCALAPPDATA%\\veltisp on Windows.\n"
    "The archive is written under a name of its own beside FILE and takes FILE's name only when\n"
    "complete. A log or capture over 64 MiB is left out, and the list says so.\n"
    "Exit status: 0 written, 1 it could not be written, 2 usage error (FILE exists, or -).\n";

ExitStatus RunReport(const ReportArgs& args) {
  // "-" is standard output to most tools; an archive on a terminal helps no one, so it is refused
  // rather than written as a file of that name.
  if (args.file == "-")
    return UsageError("report writes a file, not standard output: give a file name (or none for the default)");
  // The default name has no folder, so the archive lands in the current one. Its UTC time counts
  // whole seconds, so two runs within one second ask for the same name.
  const std::string file =
      args.file.empty() ? "veltisp-report-" + app::UtcNow("%Y%m%d-%H%M%S") + ".tar.gz" : args.file;
  Result<app::MadeReport> made = app::MakeReport(file, args.device, "veltisp-cli");
  // Bad input ends with status 2 and any other failure with 1; either way the message goes to
  // stderr and, with --json, a JSON error object is printed as well.
  if (!made.ok()) {
    return made.status().kind() == ErrorKind::kBadInput ? UsageError(made.status().message())
                                                        : CommandError(ExitStatus::kFailed, made.status().message());
  }
  const app::MadeReport& r = made.value();
  if (args.json) {
    Json list = Json::array();
    // Entries carry the folder prefix, as the text output's heading does once for all of them; the
    // names in left_out have none.
    for (const auto& entry : r.entries) list.push_back(r.folder + "/" + entry.name);
    Json leftOut = Json::array();
    for (const auto& entry : r.leftOut) leftOut.push_back(Json{{"name", entry.name}, {"why", entry.what}});
    PrintJson(Json{{"file", r.file}, {"bytes", r.bytes}, {"entries", list}, {"left_out", leftOut}});
    return ExitStatus::kDone;
  }
  // Rounds up to whole KiB: 1 byte shows as 1 and 1025 bytes as 2. The cast makes the argument
  // match %llu whatever integer type bytes has.
  std::printf("Wrote %s (%llu KiB) to attach to a bug report. It holds, in %s/:\n", r.file.c_str(),
              static_cast<unsigned long long>((r.bytes + 1023) / 1024), r.folder.c_str());
  for (const auto& entry : r.entries) std::printf("  %-52s %s\n", entry.name.c_str(), entry.what.c_str());
  if (!r.leftOut.empty()) std::printf("It does not hold:\n");
  for (const auto& entry : r.leftOut) std::printf("  %-52s %s\n", entry.name.c_str(), entry.what.c_str());
  std::printf("Personal data: %s.\n", app::kReportPrivacy);
  // Still a success with status 0, since the archive is written. The --json path has returned by
  // now, so its output has no such hint.
  if (r.captures == 0)
    std::printf("No capture of an update is kept yet: run the update again, then the report.\n");
  return ExitStatus::kDone;
}

}  // namespace

Command AddReportCommand(CLI::App& cli) {
  CLI::App* sub = cli.add_subcommand("report");
  // The options below bind to these fields by reference and are written during the parse, after
  // this function has returned. A plain local would be gone by then, so the callback shares
  // ownership.
  auto args = std::make_shared<ReportArgs>();
  sub->add_option("file", args->file,
                  "the archive to write, a file that does not exist yet, not - (default: "
                  "veltisp-report-DATE-TIME.tar.gz in the current folder)")
      ->type_name("FILE");
  sub->add_flag("--json", args->json,
                "print one JSON object: file, bytes, entries (the names in the archive), left_out "
                "({name, why} of each file of the state folder it does not hold)");
  AddDeviceOptions(*sub, args->device);
  // The lambda copies the pointer, not the arguments, so it sees the values the parse stores
  // later.
  return {sub, "write the log, the last updates' captures and the system's facts into one file for a bug report",
          kReportAbout, kReportNotes, [args] { return RunReport(*args); }};
}

}  // namespace veltisp::cli
