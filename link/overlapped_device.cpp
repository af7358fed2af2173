// Overlapped transfers on one Windows handle; see overlapped_device.h.
#include "link/overlapped_device.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/win32_text.h"

namespace veltisp::link {

namespace {

// The errors with which Windows answers I/O on a HID device that has been unplugged, or on a pipe
// whose server end has gone. Access denied is one of them: the rights of a handle already open do
// not change, but I/O on a handle whose device is being removed fails with a pending delete, which
// reaches the program as access denied (Wine's HID stack answers the pulled-out controller so).
bool MeansGone(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BAD_COMMAND:
      return true;
    default:
      return false;
  }
}

// The code is Windows' (GetLastError), so the words must be Windows' too: strerror would read it
// as an errno.
IoResult SystemFailure(DWORD error) {
  return {MeansGone(error) ? IoStatus::Gone : IoStatus::Failed, 0, static_cast<int>(error),
          WindowsErrorText(error)};
}

// A handle closed when the last owner lets go; INVALID_HANDLE_VALUE and null both mean none.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~OwnedHandle() {
    if (h_) CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

class OverlappedDevice final : public HidDevice {
 public:
  OverlappedDevice(Clock& clock, std::string path, HANDLE handle, size_t inLength, size_t outLength,
                   std::function<bool(void*)> probe)
      : clock_(clock),
        path_(std::move(path)),
        handle_(handle),
        inLength_(inLength),
        outLength_(outLength),
        probe_(std::move(probe)) {}
  ~OverlappedDevice() override { Shutdown(); }

  const std::string& Path() const override { return path_; }

  IoResult Write(const uint8_t* report, size_t len, uint32_t timeout_ms) override {
    std::lock_guard<std::mutex> serial(writeMutex_);
    // Windows takes only whole output reports: a shorter one is padded with zeros.
    std::vector<uint8_t> data(std::max(outLength_, len), 0);
    std::memcpy(data.data(), report, len);
    const size_t sent = outLength_ ? outLength_ : len;
    IoResult r = Remember(Transfer(true, writeEvent_, data.data(), sent, timeout_ms));
    if (r.status == IoStatus::Ok) r.bytes = std::min(r.bytes, len);
    return r;
  }

  IoResult Read(uint8_t* buf, size_t cap, uint32_t wait_ms) override {
    std::lock_guard<std::mutex> serial(readMutex_);
    std::vector<uint8_t> data(std::max<size_t>(inLength_, 1), 0);
    IoResult r = Remember(Transfer(false, readEvent_, data.data(), data.size(), wait_ms));
    if (r.status == IoStatus::Ok) {
      r.bytes = std::min(r.bytes, cap);
      std::memcpy(buf, data.data(), r.bytes);
    }
    return r;
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> lock(issueMutex_);
    if (shut_.exchange(true, std::memory_order_acq_rel)) return;
    // Every transfer in flight on the handle, from any thread, ends as aborted.
    CancelIoEx(handle_.get(), nullptr);
  }

  // The handle's own error: a transfer that met it, or the probe's question to the system now.
  bool HungUp() override {
    if (gone_.load(std::memory_order_acquire) || shut_.load(std::memory_order_acquire)) return true;
    if (probe_ && probe_(handle_.get())) gone_.store(true, std::memory_order_release);
    return gone_.load(std::memory_order_acquire);
  }

 private:
  IoResult Remember(IoResult r) {
    if (r.status == IoStatus::Gone && r.error != ECANCELED) gone_.store(true, std::memory_order_release);
    return r;
  }

  // One overlapped transfer, waited for at most `wait_ms` on the clock. A transfer that is still
  // in flight then is cancelled and its end awaited, which the cancellation makes prompt; a
  // transfer that completed just as it was cancelled counts as done, so no report is lost.
  IoResult Transfer(bool write, const OwnedHandle& event, uint8_t* data, size_t len,
                    uint32_t wait_ms) {
    if (!event) return SystemFailure(ERROR_INVALID_HANDLE);
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ResetEvent(ov.hEvent);
    {
      // Under the lock Shutdown() cancels with: a transfer starts either before the cancel or not
      // at all, never just after it, where nothing would wake it.
      std::lock_guard<std::mutex> lock(issueMutex_);
      if (shut_.load(std::memory_order_acquire)) return {IoStatus::Gone, 0, ECANCELED};
      const DWORD n = static_cast<DWORD>(len);
      const BOOL started = write ? WriteFile(handle_.get(), data, n, nullptr, &ov)
                                 : ReadFile(handle_.get(), data, n, nullptr, &ov);
      if (!started && GetLastError() != ERROR_IO_PENDING) return SystemFailure(GetLastError());
    }
    const int waited = clock_.WaitHandle(ov.hEvent, wait_ms);
    const DWORD waitError = waited < 0 ? GetLastError() : 0;
    if (waited != 1) CancelIoEx(handle_.get(), &ov);
    DWORD moved = 0;
    if (GetOverlappedResult(handle_.get(), &ov, &moved, TRUE)) return {IoStatus::Ok, moved, 0};
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
      if (shut_.load(std::memory_order_acquire)) return {IoStatus::Gone, 0, ECANCELED};
      if (waited < 0) return SystemFailure(waitError);
      return {IoStatus::TimedOut, 0, 0};
    }
    return SystemFailure(error);
  }

  Clock& clock_;
  const std::string path_;
  const OwnedHandle handle_;
  const size_t inLength_;
  const size_t outLength_;
  // One manual-reset event per direction; each direction runs one transfer at a time.
  const OwnedHandle readEvent_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  const OwnedHandle writeEvent_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex readMutex_;
  std::mutex writeMutex_;
  std::mutex issueMutex_;  // orders starting a transfer against Shutdown()'s cancel
  std::atomic<bool> shut_{false};
  const std::function<bool(void*)> probe_;
  std::atomic<bool> gone_{false};
};

}  // namespace

std::shared_ptr<HidDevice> MakeOverlappedDevice(Clock& clock, std::string path, void* handle,
                                                size_t inLength, size_t outLength,
                                                std::function<bool(void*)> probe) {
  return std::make_shared<OverlappedDevice>(clock, std::move(path), static_cast<HANDLE>(handle),
                                            inLength, outLength, std::move(probe));
}

}  // namespace veltisp::link
