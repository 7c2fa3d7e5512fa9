@echo off
rem Stops the Kelvora node inside WSL's distribution Ubuntu-22.04 by running stop-linux.sh in it
rem as root. A distribution that does not run is left alone: there is nothing to stop.
setlocal
rem wsl.exe writes its own messages in UTF-8 with this set; the installer reads every line as UTF-8.
set "WSL_UTF8=1"
set "distribution=Ubuntu-22.04"

where wsl >nul 2>&1
if errorlevel 1 (
  echo Stop failed: WSL is not installed
  exit /b 1
)

echo Checking WSL distribution %distribution%...
wsl --list --running --quiet | findstr /b /c:"%distribution%" >nul 2>&1
if errorlevel 1 (
  echo WSL distribution %distribution% is not running; nothing to stop.
  exit /b 0
)

echo Stopping the node inside WSL distribution %distribution%...
rem "%~dp0." rather than "%~dp0": a backslash right before the closing quote would escape it.
wsl --distribution %distribution% --user root --cd "%~dp0." --exec bash ./stop-linux.sh
set "status=%errorlevel%"
if "%status%"=="0" exit /b 0
rem The script names its own failure in its last line and exits with 1; any other code means
rem WSL could not run it at all.
if not "%status%"=="1" echo Stop failed: WSL could not run stop-linux.sh in %distribution%, exit code %status%
exit /b %status%
