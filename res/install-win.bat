@echo off
rem Installs the Kelvora node inside WSL's distribution Ubuntu-22.04, or updates it, and starts it:
rem sets the distribution up when it is missing, keeps it running, then runs install-linux.sh in it
rem as root. Running it again updates and restarts the node.
rem
rem Every result is tested with "&&" or "||", never with "if errorlevel 1": wsl.exe reports many
rem failures as negative exit codes, which "if errorlevel 1" counts as success.
setlocal DisableDelayedExpansion
rem wsl.exe writes its own messages in UTF-8 with this set; the installer reads every line as UTF-8.
set "WSL_UTF8=1"
set "distribution=Ubuntu-22.04"
rem WSL shuts a distribution down soon after its last wsl.exe process ends, and systemd services
rem do not hold it up, so the daemon and the web interface would stop with it. A hidden wsl.exe
rem that runs this helper (a sleep without end, named by its path) keeps the distribution up
rem for the node. The helper's command line is exactly "<path> infinity", which is what
rem stop-linux.sh and uninstall-linux.sh end and what the check below looks for.
set "keepalive_file=/usr/local/lib/kelvora/wsl-keepalive"
rem Start-Process with a window style goes through the shell: the new wsl.exe is fully detached,
rem gets no console window and inherits none of our handles (the installer reads this script's
rem output until every holder of its pipe has closed it). The command holds no double quote and
rem no argument with a space, so that it can be stored as it is for the next logon.
set "keepalive=powershell.exe -NoProfile -NonInteractive -WindowStyle Hidden -Command Start-Process -WindowStyle Hidden -FilePath wsl.exe -ArgumentList '--distribution %distribution% --user root --exec /bin/bash %keepalive_file%'"
rem The user's own start-up list brings the keep-alive back at the next logon; it needs no
rem administrator rights, unlike a scheduled task with a logon trigger.
set "run_key=HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
set "run_name=Kelvora node"

where wsl >nul 2>&1 || (
  echo Install failed: WSL is not installed
  exit /b 1
)

echo Checking WSL distribution %distribution%...
wsl --distribution %distribution% --user root --exec /bin/true >nul 2>&1 && goto ready

echo Installing WSL distribution %distribution%...
rem WSL's progress bars would flood the output; its messages are shown when it fails.
set "wsl_log=%TEMP%\kelvora-wsl-install.log"
wsl --install --distribution %distribution% --no-launch >"%wsl_log%" 2>&1 && goto registered
echo Retrying with the download from the web...
wsl --install --distribution %distribution% --no-launch --web-download >"%wsl_log%" 2>&1 && goto registered
type "%wsl_log%"
del "%wsl_log%" >nul 2>&1
echo Install failed: could not install WSL distribution %distribution%
exit /b 1

:registered
wsl --distribution %distribution% --user root --exec /bin/true >nul 2>&1 && goto installed
rem A distribution installed without launching is registered on its first start, which asks for
rem a user name and password; registering it with root as its user asks nothing.
echo Initialising WSL distribution %distribution%...
ubuntu2204.exe install --root >"%wsl_log%" 2>&1
wsl --distribution %distribution% --user root --exec /bin/true >nul 2>&1 && goto installed
type "%wsl_log%"
del "%wsl_log%" >nul 2>&1
echo Install failed: WSL distribution %distribution% could not be set up
exit /b 1

:installed
del "%wsl_log%" >nul 2>&1

:ready
echo Keeping WSL distribution %distribution% running for the node...
wsl --distribution %distribution% --user root --exec /bin/sh -c "mkdir -p /usr/local/lib/kelvora && echo 'exec -a %keepalive_file% sleep infinity' >%keepalive_file%" || (
  echo Install failed: could not write %keepalive_file% in WSL distribution %distribution%
  exit /b 1
)
call :keepalive_runs
if "%errorlevel%"=="0" goto keepalive_started
%keepalive% >nul 2>&1 || (
  echo Install failed: could not start the process that keeps WSL distribution %distribution% running
  exit /b 1
)
rem Start-Process returns before wsl.exe has started the helper.
set "tries=0"
:wait_keepalive
call :keepalive_runs
if "%errorlevel%"=="0" goto keepalive_started
set /a tries+=1
if %tries% geq 15 (
  echo Install failed: the process that keeps WSL distribution %distribution% running did not start
  exit /b 1
)
ping -n 2 127.0.0.1 >nul 2>&1
goto wait_keepalive

:keepalive_started
echo Installing the node inside WSL distribution %distribution%...
rem "%~dp0." rather than "%~dp0": a backslash right before the closing quote would escape it.
wsl --distribution %distribution% --user root --cd "%~dp0." --exec bash ./install-linux.sh
set "status=%errorlevel%"
if "%status%"=="0" goto linux_done
rem The script names its own failure in its last line and exits with 1 (130 when interrupted);
rem any other code means WSL could not run it at all.
if "%status%"=="1" exit /b 1
if "%status%"=="130" exit /b 130
echo Install failed: WSL could not run install-linux.sh in %distribution%, exit code %status%
exit /b 1

:linux_done
rem Registered last and on every install, so that only a node that runs comes back at logon,
rem and a node that was stopped (which removes the entry) comes back once installed again.
reg add "%run_key%" /v "%run_name%" /t REG_SZ /d "%keepalive%" /f >nul 2>&1 || (
  echo Install failed: could not register the node to start again at the next logon
  exit /b 1
)
exit /b 0

rem Exits with 0 when the keep-alive helper runs in the distribution.
:keepalive_runs
wsl --distribution %distribution% --user root --exec pgrep -x -f "%keepalive_file% infinity" >nul 2>&1 || exit /b 1
exit /b 0
