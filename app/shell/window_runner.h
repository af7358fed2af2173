// The start-up both window programs share (veltisp on Linux, veltisp.exe on Windows): the command
// line, the log, one window per user, the session with the window's shell as its screen, the
// window's loop, and the session shut down before the window goes. Each program brings only its
// toolkit's pieces (WindowProgram) and its exit status comes from here, named.
#pragma once

#include <string>
#include <vector>

namespace veltisp::app {

class WindowShell;
struct DeviceOptions;

// How a window program ends. The numbers are the command line program's for the same outcomes.
enum class WindowStatus : int {
  kClosed = 0,      // the window ran and was closed; --help, --version; the open window came forward
  kNotStarted = 1,  // the window could not be made, or the window already open did not answer
  kUsage = 2,       // the command line was refused, or its devices could not be opened
};

// The toolkit's side of a window program's start-up.
class WindowProgram {
 public:
  virtual ~WindowProgram() = default;
  // Words for the person, ending in a newline: the standard output (or error, when `error`), or a
  // box where the program has neither.
  virtual void Tell(const std::string& text, bool error) = 0;
  // Words that only a terminal would want (a log that cannot be written): the standard error when
  // there is one, else nowhere.
  virtual void Note(const std::string& text) = 0;
  // Where the log goes.
  virtual std::string LogPath() = 0;
  // One window per user.
  enum class Claim { kFirst, kRaised, kNoAnswer };
  virtual Claim ClaimWindow(long long& holderPid) = 0;
  // Makes the window, hidden, and answers its shell; null when it cannot be made.
  virtual WindowShell* MakeWindow() = 0;
  // The window hosts the session now: a later start may call it forward.
  virtual void Listen() {}
  // Shows the window and runs its loop until it ends.
  virtual void Run() = 0;
};

// The window program's whole life; `args` are the arguments after the program's name (Qt's own
// options taken out).
WindowStatus RunWindowProgram(const std::vector<std::string>& args, WindowProgram& program);

// What the window tells after a failure: where the log is and how to report the fault.
std::string ReportAdvice(const std::string& logPath);
// Writes the bug report's file into the state folder, for a window (`program` names it in the
// file), and answers what to tell the person: where it is and where to send it, or why it could not
// be written.
std::string WriteReportFile(const DeviceOptions& devices, const std::string& program);
// The same for the web page, whose log is saved from the page.
std::string PageReportAdvice();

}  // namespace veltisp::app
