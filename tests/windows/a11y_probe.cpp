// veltisp-a11y-probe: prints what assistive technology learns of the window's controls, the way a
// screen reader asks for it (the accessible object of each control, its name and state).
//
//   veltisp-a11y-probe.exe
//
// Finds the veltisp window (the dialog holding the status picture) and prints one line per
// control it knows: "CONTROL<TAB>shown|hidden<TAB>X:Y:W:H<TAB>NAME" in UTF-8, the rectangle in
// pixels of the window's inside. Exit status 1 when no such window is open, 2 when the accessible
// objects cannot be had.
//
//   veltisp-a11y-probe.exe --question
//
// Measures the window's open close question instead: prints "question<TAB>TITLE<TAB>ROOM", the
// width in pixels of its title in the system's caption font at the question's density, and the
// width its title bar leaves for words beside the close button and an icon's room. Exit status 1
// when no question is open.
#include <windows.h>
#include <oleacc.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/controls.h"

namespace {

using namespace veltisp::app;

struct Control {
  int id;
  const char* name;
};

constexpr Control kControls[] = {
    {kIdcStatusPicture, "status-picture"}, {kIdcResultMark, "result-mark"},
    {kIdcDigitHundreds, "digit-hundreds"}, {kIdcDigitTens, "digit-tens"},
    {kIdcDigitUnits, "digit-units"},       {kIdcPercent, "percent"},
    {kIdcProgress, "progress"},            {kIdcUpdate, "update"},
    {kIdcExit, "exit"},                    {kIdcStatusText, "status-text"},
};

std::string Utf8(const wchar_t* text, int length) {
  if (!text || length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The open dialog box owned by `owner` (a message box is a dialog too).
BOOL CALLBACK FindQuestion(HWND hwnd, LPARAM found) {
  auto* owner = reinterpret_cast<HWND*>(found);
  wchar_t name[16] = {};
  GetClassNameW(hwnd, name, 16);
  if (std::wstring_view(name) == L"#32770" && IsWindowVisible(hwnd) &&
      GetWindow(hwnd, GW_OWNER) == *owner) {
    *owner = hwnd;
    return FALSE;
  }
  return TRUE;
}

int MeasureQuestion(HWND window) {
  HWND question = window;
  EnumWindows(FindQuestion, reinterpret_cast<LPARAM>(&question));
  if (question == window) {
    std::fprintf(stderr, "veltisp-a11y-probe: no question is open\n");
    return 1;
  }
  UINT dpi = GetDpiForWindow(question);
  if (dpi == 0) dpi = 96;
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi);
  wchar_t title[256] = {};
  const int length = GetWindowTextW(question, title, 256);
  HFONT font = CreateFontIndirectW(&metrics.lfCaptionFont);
  HDC dc = GetDC(question);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE text{};
  GetTextExtentPoint32W(dc, title, length, &text);
  SelectObject(dc, old);
  ReleaseDC(question, dc);
  DeleteObject(font);
  RECT outer, inner;
  GetWindowRect(question, &outer);
  GetClientRect(question, &inner);
  const long room = inner.right - 2L * metrics.iCaptionWidth;
  std::printf("question\t%ld\t%ld\n", static_cast<long>(text.cx), room);
  return 0;
}

BOOL CALLBACK FindWindowOfTool(HWND hwnd, LPARAM found) {
  wchar_t name[16] = {};
  GetClassNameW(hwnd, name, 16);
  if (std::wstring_view(name) == L"#32770" && GetDlgItem(hwnd, kIdcStatusPicture)) {
    *reinterpret_cast<HWND*>(found) = hwnd;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  HWND window = nullptr;
  EnumWindows(FindWindowOfTool, reinterpret_cast<LPARAM>(&window));
  if (!window) {
    std::fprintf(stderr, "veltisp-a11y-probe: no veltisp window is open\n");
    return 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--question") return MeasureQuestion(window);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  int status = 0;
  for (const Control& c : kControls) {
    HWND control = GetDlgItem(window, c.id);
    IAccessible* object = nullptr;
    HRESULT result = E_FAIL;
    if (control)
      result = AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT),
                                          __uuidof(IAccessible), reinterpret_cast<void**>(&object));
    if (FAILED(result)) {
      std::fprintf(stderr, "veltisp-a11y-probe: no accessible object for %s (error 0x%08lx)\n",
                   c.name, static_cast<unsigned long>(result));
      status = 2;
      continue;
    }
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    std::string words;
    if (object->get_accName(self, &name) == S_OK && name) {
      words = Utf8(name, static_cast<int>(SysStringLen(name)));
      SysFreeString(name);
    }
    const bool shown = GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE;
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    std::printf("%s\t%s\t%ld:%ld:%ld:%ld\t%s\n", c.name, shown ? "shown" : "hidden", r.left, r.top,
                r.right - r.left, r.bottom - r.top, words.c_str());
    object->Release();
  }
  CoUninitialize();
  return status;
}
