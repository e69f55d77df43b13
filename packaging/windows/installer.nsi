; The setup program quillmere-tunnel-<version>-setup.exe, built by
; scripts/package_windows.sh:
;
;   makensis -DVERSION=<version> -DFILE_VERSION=<a.b.c.d> -DSTAGE=<folder>
;            -DOUTFILE=<setup.exe> installer.nsi
;
; STAGE holds the files it installs: quillmere-tunnel.exe, README.txt,
; LICENSE.txt, quillmere-tunnel.ico and, when the window was built,
; udp-ui.exe. Without udp-ui.exe the setup installs the command alone.
;
; It installs into "Program Files\Quillmere Tunnel" (64-bit) for every user
; of the machine, with a Start-menu folder "Quillmere Tunnel", an entry under
; Settings > Apps, and uninstall.exe. The Windows service is a component,
; off unless chosen on the components page or given /SERVICE:
;
;   quillmere-tunnel-<version>-setup.exe /S [/SERVICE] [/D=C:\folder]
;
; (/S: silent; /D=, the folder, comes last and is not quoted.) The service
; is installed by "quillmere-tunnel.exe --install-service" and removed by
; "--uninstall-service" before the files go. The token file in
; ProgramData\Quillmere Tunnel is the user's: the uninstaller leaves it and
; says where it is.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!ifndef VERSION | FILE_VERSION | STAGE | OUTFILE
  !error "VERSION, FILE_VERSION, STAGE and OUTFILE are defined by scripts/package_windows.sh"
!endif

!define NAME "Quillmere Tunnel"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmereTunnel"
; $APPDATA is ProgramData once SetShellVarContext all has run.
!define TOKEN_FILE "$APPDATA\Quillmere Tunnel\token.txt"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh
!include Sections.nsh

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"
VIProductVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "See LICENSE.txt"

!define MUI_ICON "${STAGE}\quillmere-tunnel.ico"
!define MUI_UNICON "${STAGE}\quillmere-tunnel.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Runs the command COMMAND with one option, its output going to the details
; list; leaves its exit status (or "error" when it could not start) in $0.
!macro RunCommand COMMAND OPTION
  nsExec::ExecToLog '"${COMMAND}" ${OPTION}'
  Pop $0
!macroend

; Removes the service the installation the uninstall key records has
; installed, so its program can be replaced or deleted. Aborts when that
; fails: the service would be left running a program that is gone.
!macro RemoveService UN
Function ${UN}RemoveService
  ReadRegDWORD $1 HKLM "${UNINST_KEY}" "ServiceInstalled"
  ${If} $1 <> 1
    Return
  ${EndIf}
  ReadRegStr $2 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $2 == ""
    StrCpy $2 "$INSTDIR"
  ${EndIf}
  ${IfNot} ${FileExists} "$2\quillmere-tunnel.exe"
    DetailPrint "The Windows service QuillmereTunnel is registered but $2\quillmere-tunnel.exe is gone: remove the service with sc delete QuillmereTunnel."
    DeleteRegValue HKLM "${UNINST_KEY}" "ServiceInstalled"
    Return
  ${EndIf}
  DetailPrint "Removing the Windows service: quillmere-tunnel.exe --uninstall-service"
  !insertmacro RunCommand "$2\quillmere-tunnel.exe" "--uninstall-service"
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "The Windows service QuillmereTunnel could not be removed (quillmere-tunnel.exe --uninstall-service ended with $0; the details list its message). Nothing was changed." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  DeleteRegValue HKLM "${UNINST_KEY}" "ServiceInstalled"
FunctionEnd
!macroend
!insertmacro RemoveService ""
!insertmacro RemoveService "un."

Section "${NAME}" SecMain
  SectionIn RO
  SetShellVarContext all
  Call RemoveService
  SetOutPath "$INSTDIR"
  File "${STAGE}\quillmere-tunnel.exe"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\quillmere-tunnel.ico"
!if /FileExists "${STAGE}\udp-ui.exe"
  File "${STAGE}\udp-ui.exe"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Shortcuts start in the installation folder ($OUTDIR).
  CreateDirectory "$SMPROGRAMS\${NAME}"
!if /FileExists "${STAGE}\udp-ui.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}\${NAME}.lnk" "$INSTDIR\udp-ui.exe" "" "$INSTDIR\quillmere-tunnel.ico" 0
!endif
  CreateShortcut "$SMPROGRAMS\${NAME}\README.lnk" "$INSTDIR\README.txt"
  CreateShortcut "$SMPROGRAMS\${NAME}\Uninstall ${NAME}.lnk" "$INSTDIR\uninstall.exe" "" "$INSTDIR\quillmere-tunnel.ico" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\quillmere-tunnel.ico"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; A failure leaves the rest installed, says why and ends the setup with
; status 1.
Section /o "Windows service (starts the tunnel at boot)" SecService
  DetailPrint "Installing the Windows service: quillmere-tunnel.exe --install-service"
  !insertmacro RunCommand "$INSTDIR\quillmere-tunnel.exe" "--install-service"
  ${If} $0 == 0
    WriteRegDWORD HKLM "${UNINST_KEY}" "ServiceInstalled" 1
    DetailPrint "The service reads its token from ${TOKEN_FILE}."
  ${Else}
    DetailPrint "The Windows service was not installed: quillmere-tunnel.exe --install-service ended with $0."
    MessageBox MB_ICONEXCLAMATION "The Windows service was not installed (quillmere-tunnel.exe --install-service ended with $0; the details list its message). The rest is installed." /SD IDOK
    SetErrorLevel 1
  ${EndIf}
SectionEnd

; After the sections: it names one.
Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${NAME} needs 64-bit Windows." /SD IDOK
    SetErrorLevel 1
    Quit
  ${EndIf}
  SetRegView 64
  ; The service component is chosen by /SERVICE, on the command line of a
  ; silent setup as of one with pages, and when the installation this one
  ; replaces has the service (it is removed before the files are copied).
  ReadRegDWORD $R2 HKLM "${UNINST_KEY}" "ServiceInstalled"
  ${If} $R2 = 1
    !insertmacro SelectSection ${SecService}
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SERVICE" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecService}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.RemoveService
  Delete "$INSTDIR\quillmere-tunnel.exe"
  Delete "$INSTDIR\udp-ui.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\quillmere-tunnel.ico"
  Delete "$INSTDIR\uninstall.exe"
  ; The folder goes only when empty: files someone put there stay.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAME}\${NAME}.lnk"
  Delete "$SMPROGRAMS\${NAME}\README.lnk"
  Delete "$SMPROGRAMS\${NAME}\Uninstall ${NAME}.lnk"
  RMDir "$SMPROGRAMS\${NAME}"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ${If} ${FileExists} "${TOKEN_FILE}"
    DetailPrint "Kept your token file ${TOKEN_FILE}: delete it and its folder when you no longer need it."
  ${EndIf}
SectionEnd
