// veltisp-a11y-probe: prints what assistive technology learns of the window's controls, the way a
// screen reader asks for it (the accessible object of each control, its name and state).
//
//   veltisp-a11y-probe.exe
//
// Finds the veltisp window (the dialog holding the status picture) and prints one line per
// control it knows: "CONTROL<TAB>shown|hidden<TAB>X:Y:W:H<TAB>NAME" in UTF-8, the rectangle in
// pixels of the window's inside. Exit status 1 when no such
// window is open, 2 when the accessible objects cannot be had.
#include <windows.h>
#include <oleacc.h>

#include <cstdio>
#include <string>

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

int main() {
  HWND window = nullptr;
  EnumWindows(FindWindowOfTool, reinterpret_cast<LPARAM>(&window));
  if (!window) {
    std::fprintf(stderr, "veltisp-a11y-probe: no veltisp window is open\n");
    return 1;
  }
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
