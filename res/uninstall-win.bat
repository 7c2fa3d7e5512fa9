@echo off
rem Removes the Kelvora node from WSL's distribution Ubuntu-22.04 by running uninstall-linux.sh in
rem it as root. The distribution itself and the node's data in it stay; a missing distribution
rem leaves nothing to remove.
setlocal
rem wsl.exe writes its own messages in UTF-8 with this set; the installer reads every line as UTF-8.
set "WSL_UTF8=1"
set "distribution=Ubuntu-22.04"

where wsl >nul 2>&1
if errorlevel 1 (
  echo Uninstall failed: WSL is not installed
  exit /b 1
)

echo Checking WSL distribution %distribution%...
wsl --list --quiet | findstr /b /c:"%distribution%" >nul 2>&1
if errorlevel 1 (
  echo WSL distribution %distribution% is not installed; nothing to remove.
  exit /b 0
)

echo Removing the node inside WSL distribution %distribution%...
rem "%~dp0." rather than "%~dp0": a backslash right before the closing quote would escape it.
wsl --distribution %distribution% --user root --cd "%~dp0." --exec bash ./uninstall-linux.sh
set "status=%errorlevel%"
if "%status%"=="0" exit /b 0
rem The script names its own failure in its last line and exits with 1; any other code means
rem WSL could not run it at all.
if not "%status%"=="1" echo Uninstall failed: WSL could not run uninstall-linux.sh in %distribution%, exit code %status%
exit /b %status%
