// Text at the border with the Windows API: UTF-8 (what the tool uses everywhere) to and from the
// UTF-16 of the W functions, and a Windows error code as a person can read it.
//
// Windows only. It converts; it does not decide what to say about a failure.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>
#include <string_view>

namespace veltisp {

std::string Utf8FromWide(std::wstring_view wide);
std::wstring WideFromUtf8(std::string_view utf8);

// The system's own text for `error` (a GetLastError() code), without the line end FormatMessage
// puts after it; "unknown error" when the system has none.
std::string WindowsErrorText(uint32_t error);

// "error N: text", the form every trace and message of the tool uses for a Windows failure.
std::string WindowsErrorDescription(uint32_t error);

}  // namespace veltisp

#endif
