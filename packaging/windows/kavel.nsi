; kavel-setup.exe: installs Kavel for all users into Program Files, with a Start-menu entry that
; starts it in a working folder of the user's own (kavel-start.exe), and an uninstaller.
; Built by the Windows build (packaging/windows/CMakeLists.txt), which defines VERSION, BUILD (the
; build folder), SOURCE, DEPS, MINGW_COPYRIGHT, FILES and UNFILES (the programs, generated) and
; OUTFILE.
;   kavel-setup.exe /S              silent install   /D=FOLDER  another install folder (last)
;   "FOLDER\Uninstall.exe" /S       silent removal (returns before the removal has finished)
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define NAME "Kavel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kavel"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Kavel"
InstallDirRegKey HKLM "Software\Kavel" "InstallDir"
ShowInstDetails show
ShowUnInstDetails show
LicenseData "${SOURCE}/LICENSE"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "Kavel"
VIAddVersionKey "FileDescription" "Kavel ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "The Kavel developers (MIT licence)"

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Kavel"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  File "${BUILD}/mbrola.dll"
  File "${BUILD}/libsoxr.dll"
  File "/oname=README.md" "${SOURCE}/README.md"
  File "/oname=LICENSE.txt" "${SOURCE}/LICENSE"

  ; The voices as the build lays them out beside mbrola.dll, each with its copyright file.
  SetOutPath "$INSTDIR\voices"
  File /r /x diphones.txt /x *.sh /x *.part "${BUILD}/voices/*"

  SetOutPath "$INSTDIR\Pho"
  File "${SOURCE}/resources/Pho/silence.pho"

  ; The licences of what is linked into the programs or shipped beside them.
  SetOutPath "$INSTDIR\licences"
  File "/oname=PCRE2.txt" "${DEPS}/pcre2/copyright"
  File "/oname=libsoxr.txt" "${DEPS}/soxr/copyright"
  File "/oname=mingw-w64-runtime.txt" "${MINGW_COPYRIGHT}"

  SetOutPath "$INSTDIR"
  CreateDirectory "$SMPROGRAMS\Kavel"
  CreateShortCut "$SMPROGRAMS\Kavel\Kavel.lnk" "$INSTDIR\kavel-start.exe" "" "$INSTDIR\kavel.exe" 0
  CreateShortCut "$SMPROGRAMS\Kavel\Uninstall Kavel.lnk" "$INSTDIR\Uninstall.exe"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "Software\Kavel" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kavel ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Kavel developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kavel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put there, and nothing else: each user's working folder
; (%LOCALAPPDATA%\Kavel, with the work files and recordings) is the user's.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Kavel\Kavel.lnk"
  Delete "$SMPROGRAMS\Kavel\Uninstall Kavel.lnk"
  RMDir "$SMPROGRAMS\Kavel"
  !include "${UNFILES}"
  Delete "$INSTDIR\mbrola.dll"
  Delete "$INSTDIR\libsoxr.dll"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENSE.txt"
  RMDir /r "$INSTDIR\voices"
  Delete "$INSTDIR\Pho\silence.pho"
  RMDir "$INSTDIR\Pho"
  Delete "$INSTDIR\licences\PCRE2.txt"
  Delete "$INSTDIR\licences\libsoxr.txt"
  Delete "$INSTDIR\licences\mingw-w64-runtime.txt"
  RMDir "$INSTDIR\licences"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Kavel"
SectionEnd
