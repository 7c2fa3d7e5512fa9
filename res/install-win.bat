@echo off
rem Installs the Kelvora node inside WSL's distribution Ubuntu-22.04, or updates it, and starts it:
rem sets the distribution up when it is missing, then runs install-linux.sh in it as root.
rem Running it again updates and restarts the node.
setlocal
rem wsl.exe writes its own messages in UTF-8 with this set; the installer reads every line as UTF-8.
set "WSL_UTF8=1"
set "distribution=Ubuntu-22.04"

where wsl >nul 2>&1
if errorlevel 1 (
  echo Install failed: WSL is not installed
  exit /b 1
)

echo Checking WSL distribution %distribution%...
wsl --distribution %distribution% --user root --exec /bin/true >nul 2>&1
if not errorlevel 1 goto ready

echo Installing WSL distribution %distribution%...
rem WSL's progress bars would flood the output; its messages are shown when it fails.
set "wsl_log=%TEMP%\kelvora-wsl-install.log"
wsl --install --distribution %distribution% --no-launch >"%wsl_log%" 2>&1
if errorlevel 1 (
  echo Retrying with the download from the web...
  wsl --install --distribution %distribution% --no-launch --web-download >"%wsl_log%" 2>&1
  if errorlevel 1 (
    type "%wsl_log%"
    del "%wsl_log%" >nul 2>&1
    echo Install failed: could not install WSL distribution %distribution%
    exit /b 1
  )
)

wsl --distribution %distribution% --user root --exec /bin/true >nul 2>&1
if not errorlevel 1 goto installed
rem A distribution installed without launching is registered on its first start, which asks for
rem a user name and password; registering it with root as its user asks nothing.
echo Initialising WSL distribution %distribution%...
ubuntu2204.exe install --root >"%wsl_log%" 2>&1
wsl --distribution %distribution% --user root --exec /bin/true >nul 2>&1
if errorlevel 1 (
  type "%wsl_log%"
  del "%wsl_log%" >nul 2>&1
  echo Install failed: WSL distribution %distribution% could not be set up
  exit /b 1
)

:installed
del "%wsl_log%" >nul 2>&1

:ready

echo Installing the node inside WSL distribution %distribution%...
rem "%~dp0." rather than "%~dp0": a backslash right before the closing quote would escape it.
wsl --distribution %distribution% --user root --cd "%~dp0." --exec bash ./install-linux.sh
set "status=%errorlevel%"
if "%status%"=="0" exit /b 0
rem The script names its own failure in its last line and exits with 1; any other code means
rem WSL could not run it at all.
if not "%status%"=="1" echo Install failed: WSL could not run install-linux.sh in %distribution%, exit code %status%
exit /b %status%
