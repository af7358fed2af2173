// A HidDevice on a Windows handle opened with FILE_FLAG_OVERLAPPED: a HID device's, or the host
// end of a virtual controller's message-mode pipe.
//
// Every read and write is one overlapped transfer, waited for on an event of its own through the
// Clock (so that no wait spins and tests can speed time up) and cancelled with CancelIoEx once its
// time is up or the device is shut down. Reads run one at a time, writes one at a time, and a read
// and a write may run side by side. Windows only.
#pragma once

#ifdef _WIN32

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "link/hid.h"

namespace veltisp::link {

// Takes ownership of `handle` (a HANDLE), which is closed when the last reference to the device
// goes. A read takes `inLength` bytes (a whole input report, or the most a pipe message may hold);
// a write is padded with zeros to `outLength` bytes, or sent as it is when `outLength` is 0.
// Errors carry the GetLastError() code; Gone with ECANCELED means Shutdown() ended the call.
// HungUp() is true once a transfer failed as gone, or when `probe` (asked with the handle, from any
// thread, without waiting) answers that the system calls the device gone; null asks nothing.
std::shared_ptr<HidDevice> MakeOverlappedDevice(Clock& clock, std::string path, void* handle,
                                                size_t inLength, size_t outLength,
                                                std::function<bool(void* handle)> probe = nullptr);

}  // namespace veltisp::link

#endif
