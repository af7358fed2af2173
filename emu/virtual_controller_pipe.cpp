// The named-pipe server of the emulated controller on Windows; see virtual_controller.h.
//
// Plugging in makes a message-mode pipe with one instance and then the controller's file in the
// directory, which holds the pipe's name (written under a hidden name and renamed into place, so
// whoever sees the file can connect at once). The server thread waits in WaitForMultipleObjects
// on its wake-up event and on the pipe's one transfer in flight: a ConnectNamedPipe while no host
// is connected, a ReadFile of the host's next report while one is. Answers are written as they
// come, paced like the socket server's; the pipe's buffer holds far more of them than a host
// leaves unread.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "emu/virtual_controller.h"

namespace veltisp::emu {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kMessageBuffer = 4096;

// libstdc++ reads a narrow string as bytes, not as UTF-8, when it makes a Windows path.
std::filesystem::path Utf8Path(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string ErrorText(const char* what, DWORD error) {
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, text, sizeof text, nullptr);
  std::string out = std::string(what) + ": error " + std::to_string(error);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.pop_back();
  return message.empty() ? out : out + ": " + message;
}

}  // namespace

// The pipe's handle and its one transfer in flight (a connect or a read), whose end sets `event`.
// A transfer that failed at once leaves its error in `early` and sets the event by hand, so the
// server thread handles every outcome at the same place.
struct VirtualController::Pipe {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED pending{};
  bool in_flight = false;
  std::optional<DWORD> early;
  uint8_t buffer[kMessageBuffer] = {};

  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    Cancel();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (event) CloseHandle(event);
    if (write_event) CloseHandle(write_event);
  }

  // Starts a transfer unless one is in flight or its outcome still waits to be taken.
  void Start(bool connect) {
    if (in_flight || early) return;
    pending = OVERLAPPED{};
    pending.hEvent = event;
    ResetEvent(event);
    const BOOL done = connect ? ConnectNamedPipe(handle, &pending)
                              : ReadFile(handle, buffer, sizeof buffer, nullptr, &pending);
    const DWORD error = done ? 0 : GetLastError();
    if (done || error == ERROR_IO_PENDING) {
      in_flight = true;
      return;
    }
    // A host that connected between the pipe's creation and this call is connected already.
    early = error == ERROR_PIPE_CONNECTED ? 0 : error;
    SetEvent(event);
  }

  struct Outcome {
    bool ok = false;
    DWORD bytes = 0;
    DWORD error = 0;
  };
  // The outcome of the transfer whose event is set.
  Outcome Finish() {
    if (early) {
      const DWORD error = *early;
      early.reset();
      return {error == 0, 0, error};
    }
    if (!in_flight) return {false, 0, ERROR_INVALID_FUNCTION};
    in_flight = false;
    DWORD bytes = 0;
    if (GetOverlappedResult(handle, &pending, &bytes, FALSE)) return {true, bytes, 0};
    return {false, 0, GetLastError()};
  }

  // Ends a transfer in flight and waits until Windows has let go of it; what it had read by then
  // is in `buffer`, its size returned (0 for none).
  DWORD Cancel() {
    early.reset();
    if (!in_flight) return 0;
    in_flight = false;
    CancelIoEx(handle, &pending);
    DWORD bytes = 0;
    return GetOverlappedResult(handle, &pending, &bytes, TRUE) ? bytes : 0;
  }

  // Sends one whole message and waits until the pipe has taken it.
  bool Write(const uint8_t* data, DWORD len) {
    OVERLAPPED ov{};
    ov.hEvent = write_event;
    ResetEvent(write_event);
    DWORD written = 0;
    if (!WriteFile(handle, data, len, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING)
      return false;
    return GetOverlappedResult(handle, &ov, &written, TRUE) && written == len;
  }
};

VirtualController::VirtualController(VirtualControllerOptions options)
    : options_(std::move(options)),
      // The system's own separator, as the tool joins the paths it lists.
      path_(options_.dir + "\\" + VirtualControllerFileName(options_)),
      latency_us_(options_.latency_us),
      model_(options_.controller) {
  // Auto-reset: one wake-up per look at the request queue.
  wake_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake_event_) {
    last_error_ = ErrorText("CreateEvent", GetLastError());
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

VirtualController::~VirtualController() {
  if (thread_.joinable()) {
    Submit(Want::kStop);
    thread_.join();
  }
  if (wake_event_) CloseHandle(wake_event_);
}

bool VirtualController::WakeServer(std::string* error) {
  if (SetEvent(wake_event_)) return true;
  *error = ErrorText("SetEvent", GetLastError());
  return false;
}

bool VirtualController::OpenListener() {
  static std::atomic<uint32_t> serial{0};
  char name[96];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\veltisp-emu-%lu-%u-%04x-%04x",
                static_cast<unsigned long>(GetCurrentProcessId()), ++serial,
                options_.vendor_id, options_.product_id);
  std::string error;
  auto pipe = std::make_unique<Pipe>();
  pipe->handle = CreateNamedPipeA(
      name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kPipeBuffer, kPipeBuffer, 0,
      nullptr);
  if (!pipe->event || !pipe->write_event) {
    error = ErrorText("CreateEvent", GetLastError());
  } else if (pipe->handle == INVALID_HANDLE_VALUE) {
    error = ErrorText((std::string("CreateNamedPipe ") + name).c_str(), GetLastError());
  } else {
    const std::filesystem::path hidden =
        Utf8Path(options_.dir + "/." + VirtualControllerFileName(options_) + ".plugging");
    std::error_code ec;
    {
      std::ofstream out(hidden, std::ios::binary | std::ios::trunc);
      out << name << '\n';
      if (!out.flush()) error = "cannot write " + options_.dir + "/." +
                                 VirtualControllerFileName(options_) + ".plugging";
    }
    if (error.empty()) {
      std::filesystem::rename(hidden, Utf8Path(path_), ec);
      if (ec) error = "rename to " + path_ + ": " + ec.message();
    }
    if (!error.empty()) std::filesystem::remove(hidden, ec);
  }
  if (!error.empty()) {
    std::lock_guard lock(mu_);
    last_error_ = error;
    return false;
  }
  pipe_ = std::move(pipe);
  connected_ = false;
  std::lock_guard lock(mu_);
  plugged_ = true;
  return true;
}

// Unplugging: the file goes first, so a tool watching the directory sees the removal, then the
// pipe closes, which breaks a host's connection.
void VirtualController::CloseListener() {
  if (!pipe_) return;
  std::error_code ec;
  std::filesystem::remove(Utf8Path(path_), ec);
  pipe_.reset();
  std::lock_guard lock(mu_);
  plugged_ = false;
}

bool VirtualController::Listening() const { return pipe_ != nullptr; }

bool VirtualController::CloseConnection() {
  if (!connected_) return false;
  connected_ = false;
  if (pipe_) {
    pipe_->Cancel();
    // Ready for the next host: the same instance waits for a new connection.
    DisconnectNamedPipe(pipe_->handle);
  }
  return true;
}

bool VirtualController::ArmPipe() {
  if (!pipe_) return false;
  pipe_->Start(!connected_);
  return true;
}

void VirtualController::TakeWhatTheHostSent() {
  if (!pipe_) return;
  // A read in flight may have taken a report already.
  DWORD got = pipe_->Cancel();
  for (;;) {
    if (got > 0) {
      std::lock_guard lock(mu_);
      model_.OnOutputReport(pipe_->buffer, got);
    }
    // What is left was written before the host let go; it is all in the pipe already, so a read
    // that would have to wait means there is no more.
    pipe_->Start(false);
    if (pipe_->in_flight && WaitForSingleObject(pipe_->event, 0) != WAIT_OBJECT_0) {
      pipe_->Cancel();
      break;
    }
    const Pipe::Outcome o = pipe_->Finish();
    if (!o.ok) break;
    got = o.bytes;
  }
  PassOnLog();
}

bool VirtualController::Connected() const { return connected_; }

VirtualController::Wake VirtualController::WaitForHost(
    bool pacing, bool answering, std::optional<std::chrono::nanoseconds> timeout) {
  // An answer goes out at once, without a wait for room (see above).
  if (connected_ && !pacing && answering) return {Wake::What::kCanSend};
  // While pacing, the pipe is left alone.
  HANDLE handles[2] = {wake_event_, nullptr};
  DWORD n = 1;
  if (!pacing && ArmPipe()) handles[n++] = pipe_->event;
  DWORD wait = INFINITE;
  if (timeout)
    wait = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count());
  const DWORD woke = WaitForMultipleObjects(n, handles, FALSE, wait);
  if (woke == WAIT_FAILED) {
    std::lock_guard lock(mu_);
    last_error_ = ErrorText("WaitForMultipleObjects", GetLastError());
    return {};
  }
  if (woke != WAIT_OBJECT_0 + 1) return {};  // a request, or the pacing or replug time is up

  const Pipe::Outcome o = pipe_->Finish();
  if (!connected_) {
    if (o.ok) {
      connected_ = true;
      return {Wake::What::kConnected};
    }
    // A host that came and went before it was served; wait for the next one.
    DisconnectNamedPipe(pipe_->handle);
    return {};
  }
  if (!o.ok) {
    // Not a report: nothing the HID driver would carry.
    if (o.error == ERROR_MORE_DATA) return {};
    return {Wake::What::kHostGone};
  }
  if (o.bytes == 0) return {};
  return {Wake::What::kReport, pipe_->buffer, o.bytes};
}

VirtualController::Sent VirtualController::SendAnswer(const Report& report) {
  return pipe_->Write(report.data(), static_cast<DWORD>(kReportSize)) ? Sent::kDone
                                                                       : Sent::kHostGone;
}

}  // namespace veltisp::emu
