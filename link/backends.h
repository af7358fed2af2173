// Makers of the HID link's backends, and the one place that decides which backend a program uses.
//
// The hidapi backend reaches real controllers through Linux hidraw nodes and follows hot-plug
// through libudev; the virtual backend treats a directory of Unix sockets as the machine's USB
// ports (for the emulator, tests and demos). Every wait either backend makes goes through the Clock
// it is given, which must outlive the backend and every device it opened. Notice sinks run on the
// backend's own notice thread and must not call StopNotices() themselves.
#pragma once

#include <memory>
#include <string>

#include "link/hid.h"

namespace veltisp {
class Clock;
}

namespace veltisp::link {

// Environment variable that points every command at a directory of virtual controllers.
constexpr const char* kVirtualDirEnv = "VELTISP_VIRTUAL_DIR";

#ifdef _WIN32
// Real controllers through Windows' HID class driver (SetupDi, HidD, overlapped I/O).
std::unique_ptr<HidBackend> MakeWin32Backend(Clock& clock);
#else
// Real controllers through hidapi (hidraw) and libudev.
std::unique_ptr<HidBackend> MakeHidapiBackend(Clock& clock);
#endif

// Virtual controllers: each SOCK_SEQPACKET socket in `dir` named "<vid>-<pid>-<name>" (four
// lower-case hex digits each, e.g. "1d79-1234-pad0") is one attached HID device; every datagram is
// one report as the HID driver carries it (byte 0 the report ID). A program that serves a device
// should bind and listen under a temporary name and then rename() the socket into place, so that
// the arrival notice never names a socket that cannot take connections yet. On Windows the file of
// that name holds, on its first line, the name of a message-mode pipe that serves the device (one
// message per report); the same rename rule applies to the file, made after the pipe.
std::unique_ptr<HidBackend> MakeVirtualBackend(const std::string& dir, Clock& clock);

// The backend a program should use: the virtual one on `virtualDirOrEmpty` when it is not empty,
// else on $VELTISP_VIRTUAL_DIR when that is set and not empty, else hidapi (Win32 on Windows);
// where the system gives it no device notices, it looks for controllers instead
// (looking_notices.h).
std::unique_ptr<HidBackend> MakeBackend(const std::string& virtualDirOrEmpty, Clock& clock);

}  // namespace veltisp::link
