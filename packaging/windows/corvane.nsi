; The Windows installer: Corvane.vst3 into the common VST3 folder, corvane-align.exe and the README
; into a program folder that goes on the user's PATH, and an uninstaller listed in Apps & Features.
; Built by scripts/package.sh:
;   makensis -DVERSION=2.0.0 -DSTAGE=<folder with the files> -DOUTFILE=<installer> corvane.nsi
; STAGE holds Corvane.vst3, corvane-align.exe, README.txt and the file lists install-files.nsh and
; uninstall-files.nsh that package.sh writes from it.
; The installer is a 64-bit program (wine here runs 64-bit programs only), which a 32-bit Windows
; does not start at all: Windows itself says that the program does not fit this version of
; Windows. The check in .onInit is the script's own refusal, live when the script is built as a
; 32-bit installer (-DINSTALLER_TARGET=x86-unicode). -DTEST_AS_32BIT makes an installer that takes any Windows
; for 32-bit, to test that branch (uncompressed, as it is made only for that test).

Unicode true
!ifndef INSTALLER_TARGET
  !define INSTALLER_TARGET amd64-unicode
!endif
Target ${INSTALLER_TARGET}
!ifdef TEST_AS_32BIT
  SetCompress off
!else
  SetCompressor /SOLID lzma
!endif
ManifestDPIAware true

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!ifndef VERSION
  !error "VERSION must be defined"
!endif
!ifndef STAGE
  !error "STAGE must be defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined"
!endif

; The installer's version is the plug-in's own: a module without version information, or with
; another version, stops the build here.
!getdllversion "${STAGE}\Corvane.vst3\Contents\x86_64-win\Corvane.vst3" MODULE_VERSION_
!if "${MODULE_VERSION_1}.${MODULE_VERSION_2}.${MODULE_VERSION_3}" != "${VERSION}"
  !error "Corvane.vst3 says version ${MODULE_VERSION_1}.${MODULE_VERSION_2}.${MODULE_VERSION_3}, not ${VERSION}"
!endif

!define PRODUCT "Corvane"
!define PUBLISHER "Quillmoor"
!define WEBSITE "https://www.quillmoor.com"
!define SUPPORT_EMAIL "support@quillmoor.com"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
; Writing into Common Files and the machine's list of programs needs an administrator.
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\${PUBLISHER}\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var vst3Dir
Var addedToPath
Var pathUser
Var pathNote
Var message

; Shows a message: in a window, or in a silent run on the standard output when it has one, so
; that a deployment script can log it.
!macro SAY_MACRO un
Function ${un}Say
    Exch $message
    Push $0
    Push $1
    DetailPrint "$message"
    ${If} ${Silent}
        System::Call 'kernel32::GetStdHandle(i -11) p.r0'
        ${If} $0 P<> 0
        ${AndIf} $0 P<> -1
            StrCpy $1 "$message$\r$\n"
            StrLen $message $1
            System::Call 'kernel32::WriteFile(p r0, m r1, i $message, *i 0, p 0)'
        ${EndIf}
    ${Else}
        MessageBox MB_OK|MB_ICONINFORMATION "$message"
    ${EndIf}
    Pop $1
    Pop $0
    Pop $message
FunctionEnd
!macroend
!insertmacro SAY_MACRO ""
!insertmacro SAY_MACRO "un."

; The user's PATH is changed by path-entry.exe (packaging/windows/path-entry.c): NSIS strings hold
; 1024 characters here, and a longer PATH would read as empty and be overwritten.
; Runs path-entry.exe with the arguments on the stack; leaves its exit status (0 changed,
; 1 nothing to change, 2 error, 3 too long, or "error" when it did not run) and then its output.
!macro PATH_ENTRY_MACRO un
Function ${un}PathEntry
    Exch $0
    InitPluginsDir
    SetOutPath "$PLUGINSDIR"
    File "${STAGE}\path-entry.exe"
    nsExec::ExecToStack '"$PLUGINSDIR\path-entry.exe" $0'
    Pop $0
    Exch
    Exch $0
FunctionEnd
!macroend
!insertmacro PATH_ENTRY_MACRO ""
!insertmacro PATH_ENTRY_MACRO "un."

; Splits path-entry's output in $1 into the user's SID ($1) and the account's name ($2) when the
; PATH was another account's than the installer's (else empty). Uses $3 and $4.
Function SplitPathUser
    StrCpy $2 ""
    StrCpy $3 0
    ${Do}
        StrCpy $4 $1 1 $3
        ${If} $4 == ""
            ${Break}
        ${EndIf}
        ${If} $4 == " "
            IntOp $4 $3 + 1
            StrCpy $2 $1 "" $4
            StrCpy $1 $1 $3
            ${Break}
        ${EndIf}
        IntOp $3 $3 + 1
    ${Loop}
FunctionEnd

Function .onInit
    !ifdef TEST_AS_32BIT
        StrCpy $0 0
    !else
        StrCpy $0 0
        ${If} ${RunningX64}
            StrCpy $0 1
        ${EndIf}
    !endif
    ${If} $0 != 1
        Push "Corvane ${VERSION} needs 64-bit Windows (x64): this Windows is 32-bit, so nothing was installed."
        Call Say
        SetErrorLevel 3
        Quit
    ${EndIf}
    SetRegView 64
    StrCpy $vst3Dir "$COMMONFILES64\VST3"
FunctionEnd

; Takes back what this run put in place and stops the installer. The files of an earlier
; installation that were set aside come back.
Function Rollback
    Pop $message
    Push "Installation failed: $message. Nothing was changed."
    Call Say
    !include "${STAGE}\rollback-files.nsh"
    SetErrorLevel 2
    Quit
FunctionEnd

Section "Corvane"
    SetShellVarContext all
    ; Everything is unpacked first, so that a damaged download changes nothing.
    StrCpy $0 0
    InitPluginsDir
    SetOutPath "$PLUGINSDIR\stage"
    ClearErrors
    File /r "${STAGE}\Corvane.vst3"
    File "${STAGE}\corvane-align.exe"
    File "${STAGE}\README.txt"
    ${If} ${Errors}
        Push "the files could not be unpacked"
        Call Rollback
    ${EndIf}

    ; The files of an earlier installation are set aside (renamed), then the new ones copied in.
    !include "${STAGE}\install-files.nsh"

    ClearErrors
    WriteUninstaller "$INSTDIR\uninstall.exe"
    ${If} ${Errors}
        Push "$INSTDIR\uninstall.exe could not be written"
        Call Rollback
    ${EndIf}

    ; The program folder goes on the PATH of the user who started the installer unless it is
    ; there already. Whether this installer put it there, and whose PATH that was, are kept, so
    ; that the uninstaller takes away only its own entry, from the same PATH.
    ReadRegDWORD $addedToPath HKLM "${UNINSTALL_KEY}" "AddedToPath"
    ReadRegStr $pathUser HKLM "${UNINSTALL_KEY}" "PathUser"
    ${If} $addedToPath != 1
        StrCpy $pathUser ""
    ${EndIf}
    Push 'add "$INSTDIR" $pathUser'
    Call PathEntry
    Pop $0
    Pop $1
    StrCpy $pathNote "on your PATH in new command windows"
    ${If} $0 == 0
    ${OrIf} $0 == 1
        Call SplitPathUser
        ${If} $0 == 0
            StrCpy $addedToPath 1
            StrCpy $pathUser $1
        ${EndIf}
        ${If} $2 != ""
            StrCpy $pathNote "on the PATH of $2, who started the installer, in new command windows"
        ${EndIf}
    ${ElseIf} $0 == 3
        StrCpy $pathNote "not on your PATH: it would grow longer than Windows allows; shorten your PATH and install again, or run $INSTDIR\corvane-align.exe by its full name"
    ${Else}
        StrCpy $pathNote "not on your PATH ($1); add $INSTDIR to it by hand"
    ${EndIf}
    ${If} $addedToPath != 1
        StrCpy $addedToPath 0
        StrCpy $pathUser ""
    ${EndIf}

    ; One entry in Apps & Features, replaced by an upgrade.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${WEBSITE}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "HelpLink" "mailto:${SUPPORT_EMAIL}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "VST3Folder" "$vst3Dir"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedToPath" $addedToPath
    WriteRegStr HKLM "${UNINSTALL_KEY}" "PathUser" $pathUser
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    ${GetSize} "$vst3Dir\Corvane.vst3" "/S=0K" $1 $2 $3
    IntOp $0 $0 + $1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

    ; The set-aside files of an earlier installation are no longer needed.
    !include "${STAGE}\commit-files.nsh"

    ; Programs started from now on see the new PATH.
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    Push "Corvane ${VERSION} is installed: the plug-in in $vst3Dir\Corvane.vst3, corvane-align in $INSTDIR ($pathNote)."
    Call Say
SectionEnd

Function un.onInit
    SetRegView 64
    ReadRegStr $vst3Dir HKLM "${UNINSTALL_KEY}" "VST3Folder"
    ${If} $vst3Dir == ""
        StrCpy $vst3Dir "$COMMONFILES64\VST3"
    ${EndIf}
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    ; Only the files the installer put there: anything else in the folders stays.
    !include "${STAGE}\uninstall-files.nsh"
    Delete "$INSTDIR\uninstall.exe"

    StrCpy $pathNote ""
    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedToPath"
    ${If} $0 == 1
        ReadRegStr $pathUser HKLM "${UNINSTALL_KEY}" "PathUser"
        Push 'remove "$INSTDIR" $pathUser'
        Call un.PathEntry
        Pop $0
        Pop $1
        ${If} $0 != 0
        ${AndIf} $0 != 1
            StrCpy $pathNote " $INSTDIR stays on the PATH ($1): remove it by hand."
        ${EndIf}
        SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"

    RMDir "$INSTDIR"
    RMDir "$PROGRAMFILES64\${PUBLISHER}"
    ${If} ${FileExists} "$INSTDIR\*.*"
        Push "Corvane was removed. The folder $INSTDIR was kept: it holds files that Corvane did not install.$pathNote"
    ${Else}
        Push "Corvane was removed.$pathNote"
    ${EndIf}
    Call un.Say
SectionEnd
