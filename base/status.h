// Status: how every call of the tool says whether it worked, returned by value from the link up to
// the command line. A status is either ok or an error of a named kind with a message for a person.
// Each layer that passes a failure on puts its own context in front ("block 0 at 0x8010000: "
// "waiting for event 0xF3: read: no report within 20000 ms"), so the first cause stays at the end
// and the kind stays the first cause's. Result<T> is a value or the status that says why there is
// none. There are no "last error" members: the status travels with the call that failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltisp {

// What went wrong, in kinds a caller may act on differently. The names (ErrorName) are stable:
// the command line prints them in its JSON.
enum class ErrorKind {
  kNone,         // no error
  kTimedOut,     // the other side did not answer in time
  kLinkLost,     // the controller went away, or the link was closed under the call
  kIo,           // the system refused a read, a write or an open
  kBadReply,     // the controller answered, but not what the protocol says
  kNotFound,     // no such device or file
  kPermission,   // the device or file is there but may not be opened
  kRefused,      // the tool will not do it (image and check table disagree, test firmware, ...)
  kBadInput,     // a file or an option that cannot be used
  kInterrupted,  // the user asked to stop
};

// "ok", "timed_out", "link_lost", "io", "bad_reply", "not_found", "permission", "refused",
// "bad_input", "interrupted".
constexpr const char* ErrorName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone: return "ok";
    case ErrorKind::kTimedOut: return "timed_out";
    case ErrorKind::kLinkLost: return "link_lost";
    case ErrorKind::kIo: return "io";
    case ErrorKind::kBadReply: return "bad_reply";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kRefused: return "refused";
    case ErrorKind::kBadInput: return "bad_input";
    case ErrorKind::kInterrupted: return "interrupted";
  }
  return "unknown";
}

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;
  // An error; a kind of kNone with a message would be a contradiction and is taken as kIo.
  Status(ErrorKind kind, std::string message)
      : kind_(kind == ErrorKind::kNone ? ErrorKind::kIo : kind), message_(std::move(message)) {}
  static Status Ok() { return {}; }

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  // Empty when ok.
  const std::string& message() const { return message_; }

  // The same error with "context: " in front of its message; an ok status stays ok.
  Status WithContext(std::string_view context) const& {
    Status out = *this;
    return std::move(out).WithContext(context);
  }
  Status WithContext(std::string_view context) && {
    if (!ok() && !context.empty())
      message_ = message_.empty() ? std::string(context) : std::string(context) + ": " + message_;
    return std::move(*this);
  }

  friend bool operator==(const Status& a, const Status& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
};

// A value, or the status that says why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as expected<T> does
  // `status` must be an error: an ok status without a value is taken as an error of kind kIo.
  Result(Status status)  // NOLINT
      : status_(status.ok() ? Status(ErrorKind::kIo, "no value") : std::move(status)) {}

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace veltisp
