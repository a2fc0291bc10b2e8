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

; The user's PATH, as whole entries in any case: the installer looks a folder up, the uninstaller
; takes it away.
; Pushes 1 when the folder on the stack is an entry of the user's PATH (with or without a
; trailing backslash; any case), else 0.
Function PathHas
    Exch $0             ; folder, then the answer
    Push $1             ; the PATH with separators around it
    Push $2             ; position
    Push $3             ; length of ";folder;"
    Push $4             ; piece of that length
    Push $5             ; piece one longer
    ReadRegStr $1 HKCU "Environment" "Path"
    StrCpy $1 ";$1;"
    StrLen $3 ";$0;"
    StrCpy $2 0
    ${Do}
        StrCpy $4 $1 $3 $2
        ${If} $4 == ""
            StrCpy $0 0
            ${Break}
        ${EndIf}
        IntOp $5 $3 + 1
        StrCpy $5 $1 $5 $2
        ${If} $4 == ";$0;"
        ${OrIf} $5 == ";$0\;"
            StrCpy $0 1
            ${Break}
        ${EndIf}
        IntOp $2 $2 + 1
    ${Loop}
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Exch $0
FunctionEnd

; Removes every entry equal to the folder on the stack; deletes the value when nothing is left.
Function un.PathRemove
    Exch $0             ; folder
    Push $1             ; rest of the PATH
    Push $2             ; result
    Push $3             ; one entry
    Push $4
    ReadRegStr $1 HKCU "Environment" "Path"
    StrCpy $2 ""
    ${Do}
        ${If} $1 == ""
            ${Break}
        ${EndIf}
        ; split off the first entry
        StrCpy $4 0
        ${Do}
            StrCpy $3 $1 1 $4
            ${If} $3 == ";"
            ${OrIf} $3 == ""
                ${Break}
            ${EndIf}
            IntOp $4 $4 + 1
        ${Loop}
        StrCpy $3 $1 $4
        IntOp $4 $4 + 1
        StrCpy $1 $1 "" $4
        ${If} $3 != "$0"
        ${AndIf} $3 != "$0\"
        ${AndIf} $3 != ""
            ${If} $2 == ""
                StrCpy $2 $3
            ${Else}
                StrCpy $2 "$2;$3"
            ${EndIf}
        ${EndIf}
    ${Loop}
    ${If} $2 == ""
        DeleteRegValue HKCU "Environment" "Path"
    ${Else}
        WriteRegExpandStr HKCU "Environment" "Path" $2
    ${EndIf}
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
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

    ; The program folder goes on the user's PATH unless it is there already. Whether this
    ; installer put it there is kept, so that the uninstaller takes away only its own entry.
    ReadRegDWORD $addedToPath HKLM "${UNINSTALL_KEY}" "AddedToPath"
    Push "$INSTDIR"
    Call PathHas
    Pop $0
    ${If} $0 == 0
        ReadRegStr $1 HKCU "Environment" "Path"
        ${If} $1 == ""
            WriteRegExpandStr HKCU "Environment" "Path" "$INSTDIR"
        ${Else}
            WriteRegExpandStr HKCU "Environment" "Path" "$1;$INSTDIR"
        ${EndIf}
        StrCpy $addedToPath 1
    ${EndIf}
    ${If} $addedToPath != 1
        StrCpy $addedToPath 0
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
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    ${GetSize} "$vst3Dir\Corvane.vst3" "/S=0K" $1 $2 $3
    IntOp $0 $0 + $1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

    ; The set-aside files of an earlier installation are no longer needed.
    !include "${STAGE}\commit-files.nsh"

    ; Programs started from now on see the new PATH.
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    Push "Corvane ${VERSION} is installed: the plug-in in $vst3Dir\Corvane.vst3, corvane-align in $INSTDIR (on your PATH in new command windows)."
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

    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedToPath"
    ${If} $0 == 1
        Push "$INSTDIR"
        Call un.PathRemove
        SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"

    RMDir "$INSTDIR"
    RMDir "$PROGRAMFILES64\${PUBLISHER}"
    ${If} ${FileExists} "$INSTDIR\*.*"
        Push "Corvane was removed. The folder $INSTDIR was kept: it holds files that Corvane did not install."
    ${Else}
        Push "Corvane was removed."
    ${EndIf}
    Call un.Say
SectionEnd
