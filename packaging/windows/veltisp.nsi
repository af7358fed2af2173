; The Windows installer: veltisp.exe, veltisp-cli.exe and veltisp-emu.exe, for the current user
; (under the user's own programs folder, no administrator needed) or for every user (Program Files),
; with a Start menu entry, an uninstaller and an entry in the list of installed programs.
;
; The name a person looks for is APP_NAME everywhere: the installer's pages, the Start menu entry
; and the installed programs list, as the Linux menu entry and the AppStream data say it; the
; window's own title stays the tool's traditional one.
;
;   makensis -DVERSION=<version> -DBIN=<folder with the three programs> -DICON=<veltisp.ico>
;            -DOUTFILE=<setup.exe> [-DTEST_FIRMWARE] veltisp.nsi
;
; TEST_FIRMWARE: the programs carry the placeholder test image, not product firmware
; (scripts/build-windows defines it from what CMake found out at configure time). The installer
; then says so on a welcome page, in its title and in the installed programs list; a build with
; a real image shows none of it.
;
; Silent: setup.exe /S [/CurrentUser | /AllUsers]; the uninstaller takes the same switches, and the
; installed programs list calls it with the mode it was installed in.
; A 64-bit installer for 64-bit programs; it also runs where only 64-bit Windows programs can.
Target amd64-unicode
SetCompressor /SOLID lzma

!define APP_NAME "Firmware Upgrade Tool (veltisp)"
!define PUBLISHER "veltisp project"
!define SHORTCUT "$SMPROGRAMS\${APP_NAME}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\veltisp"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "veltisp"
!define MULTIUSER_USE_PROGRAMFILES64
; For you alone comes first, as the README offers it: no administrator is needed, and an
; administrator's install for every user stays one click away.
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!include MultiUser.nsh
!include MUI2.nsh

!ifdef TEST_FIRMWARE
  !define FIRMWARE_WARNING "This build carries a placeholder test image, not product firmware. \
It updates only emulated controllers. A real controller it updates only when started with the \
option --allow-test-firmware, which replaces the controller's firmware with test data: for \
testing the tool on a spare device."
  Name "${APP_NAME} ${VERSION} (test firmware)"
!else
  Name "${APP_NAME} ${VERSION}"
!endif
OutFile "${OUTFILE}"
BrandingText "${APP_NAME} ${VERSION}"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

!ifdef TEST_FIRMWARE
  !define MUI_WELCOMEPAGE_TITLE "${APP_NAME} ${VERSION}: a test build"
  ; The name and the version take more than one line of the page's large title font.
  !define MUI_WELCOMEPAGE_TITLE_3LINES
  !define MUI_WELCOMEPAGE_TEXT "${FIRMWARE_WARNING}$\r$\n$\r$\nClick Next to continue."
  !insertmacro MUI_PAGE_WELCOME
!endif
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The last page says where the Start menu entry went and offers to start the window at once (a
; silent install shows no pages and so starts nothing).
; The folders' paths take lines of their own: the large text area keeps them clear of the box.
!define MUI_FINISHPAGE_TEXT "${APP_NAME} is installed in $INSTDIR.$\r$\n$\r$\nStart it from \
its Start menu entry, ${APP_NAME}, in $SMPROGRAMS."
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN "$INSTDIR\veltisp.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Run Firmware Upgrade Tool"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "veltisp"
  SetOutPath "$INSTDIR"
  File "${BIN}\veltisp.exe"
  File "${BIN}\veltisp-cli.exe"
  File "${BIN}\veltisp-emu.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; $SMPROGRAMS is the user's or everyone's Start menu, as MultiUser chose. Earlier versions
  ; named the entry veltisp.lnk: an update over one of them leaves a single entry.
  Delete "$SMPROGRAMS\veltisp.lnk"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\veltisp.exe"

  ; SHCTX is HKCU or HKLM, as MultiUser chose.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\veltisp.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" \
    '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$INSTDIR\uninstall.exe" /S /$MultiUser.InstallMode'
!ifdef TEST_FIRMWARE
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Comments" "${FIRMWARE_WARNING}"
!endif
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\veltisp.exe"
  Delete "$INSTDIR\veltisp-cli.exe"
  Delete "$INSTDIR\veltisp-emu.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
