/*
 * Converts text by asking the Windows function twice, first for the length and then to fill a
 * string of that size; system error messages, fetched as UTF-16, go through the same conversion.
 */
#include "base/win32_text.h"

#ifdef _WIN32

#include <windows.h>

namespace veltisp {

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The length is passed explicitly, so no terminator is counted: a lone "é" is one wide unit and
  // gives n = 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // Empty input has already returned, so zero here means the conversion failed; the caller gets an
  // empty string either way.
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string WindowsErrorText(uint32_t error) {
  wchar_t* text = nullptr;
  // FormatMessageW allocates the buffer and stores its address in `text`, hence the cast; inserts
  // such as %1 stay unexpanded because no arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 && text ? Utf8FromWide(std::wstring_view(text, n)) : std::string();
  // `out` already holds its own copy, so the system's buffer can go.
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out.empty() ? "unknown error" : out;
}

std::string WindowsErrorDescription(uint32_t error) {
  return "error " + std::to_string(error) + ": " + WindowsErrorText(error);
}

}  // namespace veltisp

#endif
