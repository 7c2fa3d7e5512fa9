@echo off
rem Removes the Kelvora node from WSL's distribution Ubuntu-22.04 by running uninstall-linux.sh in
rem it as root, which also ends the hidden process that keeps the distribution running for the
rem node (see install-win.bat), and takes the node off the programs that start at logon. The
rem distribution itself and the node's data in it stay; a missing distribution leaves nothing to
rem remove.
rem
rem Every result is tested with "&&", "||" or "%errorlevel%" outside a block, never with
rem "if errorlevel 1": wsl.exe reports many failures as negative exit codes, which
rem "if errorlevel 1" counts as success.
setlocal DisableDelayedExpansion
rem wsl.exe writes its own messages in UTF-8 with this set; the installer reads every line as UTF-8.
set "WSL_UTF8=1"
set "distribution=Ubuntu-22.04"
set "run_key=HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
set "run_name=Kelvora node"

where wsl >nul 2>&1 || (
  echo Uninstall failed: WSL is not installed
  exit /b 1
)

echo Checking WSL distribution %distribution%...
rem Whole names only: "Ubuntu-22.04-Old" is another distribution. The first field of each line
rem drops the blanks and line ends WSL prints around a name.
set "listed="
for /f "tokens=1" %%d in ('wsl --list --quiet 2^>nul') do if "%%d"=="%distribution%" set "listed=1"
if defined listed goto remove_node
echo WSL distribution %distribution% is not installed; nothing to remove.
goto forget_logon

:remove_node
echo Removing the node inside WSL distribution %distribution%...
rem "%~dp0." rather than "%~dp0": a backslash right before the closing quote would escape it.
wsl --distribution %distribution% --user root --cd "%~dp0." --exec bash ./uninstall-linux.sh
set "status=%errorlevel%"
if "%status%"=="0" goto forget_logon
rem The script names its own failure in its last line and exits with 1 (130 when interrupted);
rem any other code means WSL could not run it at all.
if "%status%"=="1" exit /b 1
if "%status%"=="130" exit /b 130
echo Uninstall failed: WSL could not run uninstall-linux.sh in %distribution%, exit code %status%
exit /b 1

:forget_logon
reg query "%run_key%" /v "%run_name%" >nul 2>&1 || exit /b 0
reg delete "%run_key%" /v "%run_name%" /f >nul 2>&1 || (
  echo Uninstall failed: could not take the node off the programs that start at logon
  exit /b 1
)
exit /b 0
