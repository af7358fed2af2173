// The window programs' start-up (app/shell/window_runner.h).
#include "app/shell/window_runner.h"

#include <memory>
#include <variant>

#include "app/session/report.h"
#include "app/session/session.h"
#include "app/session/window_args.h"
#include "app/shell/window_shell.h"
#include "app/window_model.h"
#include "base/clock.h"
#include "base/trace.h"


namespace veltisp::app {

std::string WriteReportFile(const DeviceOptions& devices, const std::string& program) {
  // The controllers the report lists are the system's and the virtual folder's: a simulated
  // controller lives in the window already, and a second one would only be made for the list.
  DeviceOptions listed = devices;
  listed.simulate = false;
  Result<MadeReport> made = MakeReport(ReportFileInStateFolder(), listed, program);
  if (!made.ok()) return "The report file could not be written: " + made.status().message();
  return "Wrote the report file:\n" + made->file + "\n\nSend it with a few words on what happened to " +
         VELTISP_REPORT_ADDRESS ".";
}

WindowStatus RunWindowProgram(const std::vector<std::string>& args, WindowProgram& program) {
  auto parsed = ParseWindowArgs(args);
  if (const auto* end = std::get_if<WindowExit>(&parsed)) {
    program.Tell(end->text, end->status != 0);
    return static_cast<WindowStatus>(end->status);
  }
  WindowArgs& window = std::get<WindowArgs>(parsed);

  const std::string logPath = program.LogPath();
  std::string whyNoLog;
  if (AttachFileTrace(logPath, 1u << 20, &whyNoLog) < 0) program.Note("veltisp: " + whyNoLog + "\n");
  if (window.verbose) AttachStderrTrace();

  // Before the session opens anything: a second window must not reach for the controller.
  long long holder = 0;
  switch (program.ClaimWindow(holder)) {
    case WindowProgram::Claim::kFirst:
      break;
    case WindowProgram::Claim::kRaised:
      TraceLine(AlreadyOpenTrace(holder, true));
      // Said where someone reads it; a box would only cover the window just brought up.
      program.Note(std::string(kAlreadyOpenNotice));
      return WindowStatus::kClosed;
    case WindowProgram::Claim::kNoAnswer:
      TraceLine(AlreadyOpenTrace(holder, false));
      program.Tell("veltisp: the window is already open (process " + std::to_string(holder) +
                       ") but did not answer; close it, or end that process, and start again\n",
                   true);
      return WindowStatus::kNotStarted;
  }

  RealClock clock;
  WindowShell* shell = program.MakeWindow();
  if (!shell) {
    program.Tell("veltisp: cannot make the window\n", true);
    return WindowStatus::kNotStarted;
  }
  // The session's driver draws on the window until the session is shut down, below.
  auto opened = Session::Open(window.setup, clock, shell, shell->Poster());
  if (!opened.ok()) {
    program.Tell("veltisp: " + opened.status().message() + "\n", true);
    return WindowStatus::kUsage;
  }
  std::unique_ptr<Session> session = std::move(opened).value();
  shell->AttachDriver(&session->Driver());
  if (SimulatedController* simulated = session->Simulated())
    shell->AttachSimulator([simulated] { (void)simulated->Plug(); }, [simulated] { simulated->Unplug(); });
  shell->SetReportAdvice(ReportAdvice(logPath));
  shell->AttachReporter([devices = window.setup.devices] { return WriteReportFile(devices, "veltisp"); });
  program.Listen();
  program.Run();
  // Joins the worker; a running exchange ends at once. Nothing reaches the window after this.
  session.reset();
  return WindowStatus::kClosed;
}

}  // namespace veltisp::app
