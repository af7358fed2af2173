// What the windows and the page tell a person about reporting a fault (app/shell/window_runner.h).
#include <string>

#include "app/shell/window_runner.h"

namespace veltisp::app {

std::string ReportAdvice(const std::string& logPath) {
  return "What happened is written in the log: " + logPath +
         "\nTo report the fault, send the report file (this window writes it, as does \"veltisp-cli "
         "report\") to " VELTISP_REPORT_ADDRESS ".";
}

std::string PageReportAdvice() {
  return "What happened is written in the page's log.\nTo report the fault, press \"Save the log\" "
         "below the window and send the file to " VELTISP_REPORT_ADDRESS ".";
}

}  // namespace veltisp::app
