# Which folder of the project may use which: read by the layering check (CheckLayering.cmake, which
# reads the include lines) and by the include roots (IncludeRoots.cmake, which gives each library
# only what it may see and has the compiler check every header a compile really opened).
# folder -> what it may include besides itself ("-" for nothing): folders, or single headers of
# another folder. A library per folder, from the
# ground up: base; res (picture ids); emu (the device side: the tool's code is not its to use);
# btflash; link; firmware; app (the driver); its hosts session, cli, qt, win32.
set(_folders base res emu btflash link firmware app app/session app/shell app/cli app/qt app/win32 app/web)
set(_may_base "-")
set(_may_res "-")
set(_may_emu "-")
set(_may_btflash "base;link/report.h")
set(_may_link "base")
set(_may_firmware "base;btflash")
set(_may_app "base;res;btflash;link;firmware")
set(_may_app/session "base;res;btflash;link;firmware;app;emu")
set(_may_app/shell "base;res;btflash;link;firmware;app;app/session")
set(_may_app/cli "base;res;btflash;link;firmware;app;app/session;emu")
set(_may_app/qt "base;res;btflash;link;firmware;app;app/session;app/shell;emu")
set(_may_app/win32 "base;res;btflash;link;firmware;app;app/session;app/shell")
set(_may_app/web "base;res;btflash;link;firmware;app;app/session;app/shell;emu")

