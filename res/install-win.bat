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
rem that runs this helper keeps the distribution up for the node. The helper first starts the
rem node where no systemd does it at boot (install-linux.sh writes that start helper), then
rem becomes a sleep without end named by its path: its command line is then exactly
rem "<path> infinity", which is what stop-linux.sh and uninstall-linux.sh end and what the
rem checks below look for.
set "keepalive_file=/usr/local/lib/kelvora/wsl-keepalive"
set "start_helper=/usr/local/lib/kelvora/start-node"
rem Windows' own tools by their full paths: a folder early on the user's PATH could hold others.
set "powershell=%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe"
set "wsl_exe=%SystemRoot%\System32\wsl.exe"
rem Short option names: the logon entry below must stay short.
set "keepalive_args=-d %distribution% -u root -e /bin/bash %keepalive_file%"
rem The program runs this script in a job of its own and stops the whole job when it stops the
rem script, and a process this script starts (even through Start-Process) is in that job too.
rem The WMI service creates the keep-alive instead: it belongs to no job of ours, inherits none of
rem our handles (a holder of its output pipe would be cut off from it shortly after this script
rem ends, when the program stops reading) and gets a hidden window. The command must hold none of cmd's special characters
rem once expanded, as it is run outside any block.
set "start_keepalive=%powershell% -NoProfile -NonInteractive -Command $startup=New-CimInstance -CimClass (Get-CimClass -ClassName Win32_ProcessStartup) -ClientOnly -Property @{ShowWindow=[uint16]0}; $result=Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='%wsl_exe% %keepalive_args%'; ProcessStartupInformation=$startup}; if ($result.ReturnValue -eq 0) {exit 0}; 'WMI could not start wsl.exe: ' + $result.ReturnValue; exit 1"
rem At the next logon the user's start-up list brings the keep-alive back; it needs no
rem administrator rights, unlike a scheduled task with a logon trigger. Explorer starts it, in no
rem job of ours, so the shorter Start-Process will do: command lines in that list are best kept
rem within 260 characters. It holds no double quote, so that it is stored as it is.
set "logon_keepalive=%powershell% -NoProfile -WindowStyle Hidden -Command Start-Process %wsl_exe% '%keepalive_args%' -WindowStyle Hidden"
set "run_key=HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
set "run_name=Kelvora node"
set "started_keepalive="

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
rem Without systemd the helper starts the node first; a distribution run by systemd starts it.
wsl --distribution %distribution% --user root --exec /bin/sh -c "mkdir -p /usr/local/lib/kelvora && echo '[ -d /run/systemd/system ] || [ ! -x %start_helper% ] || %start_helper% </dev/null >/dev/null 2>&1; exec -a %keepalive_file% sleep infinity' >%keepalive_file%" || (
  echo Install failed: could not write %keepalive_file% in WSL distribution %distribution%
  exit /b 1
)
call :keepalive_runs
if "%errorlevel%"=="0" goto keepalive_started
%start_keepalive% 2>nul && goto keepalive_launched
echo Install failed: could not start the process that keeps WSL distribution %distribution% running
exit /b 1

:keepalive_launched
set "started_keepalive=1"
rem WMI returns before wsl.exe has started the helper, and the helper may first start the node.
set "tries=0"
:wait_keepalive
call :keepalive_runs
if "%errorlevel%"=="0" goto keepalive_started
set /a tries+=1
if %tries% geq 90 goto keepalive_late
ping -n 2 127.0.0.1 >nul 2>&1
goto wait_keepalive

:keepalive_late
call :end_keepalive
echo Install failed: the process that keeps WSL distribution %distribution% running did not start
exit /b 1

:keepalive_started
echo Installing the node inside WSL distribution %distribution%...
rem "%~dp0." rather than "%~dp0": a backslash right before the closing quote would escape it.
wsl --distribution %distribution% --user root --cd "%~dp0." --exec bash ./install-linux.sh
set "status=%errorlevel%"
if "%status%"=="0" goto linux_done
rem A keep-alive this install started would hold up a distribution with no node in it. One that
rem ran before is left alone: a failed update may leave the node as it was, still running.
if defined started_keepalive call :end_keepalive
rem The script names its own failure in its last line and exits with 1 (130 when interrupted);
rem any other code means WSL could not run it at all.
if "%status%"=="1" exit /b 1
if "%status%"=="130" exit /b 130
echo Install failed: WSL could not run install-linux.sh in %distribution%, exit code %status%
exit /b 1

:linux_done
rem Registered last and on every install, so that only a node that runs comes back at logon,
rem and a node that was stopped (which removes the entry) comes back once installed again.
reg add "%run_key%" /v "%run_name%" /t REG_SZ /d "%logon_keepalive%" /f >nul 2>&1 || (
  echo Install failed: could not register the node to start again at the next logon
  exit /b 1
)
exit /b 0

rem Exits with 0 when the keep-alive helper runs in the distribution.
:keepalive_runs
wsl --distribution %distribution% --user root --exec pgrep -x -f "%keepalive_file% infinity" >nul 2>&1 || exit /b 1
exit /b 0

rem Ends the keep-alive with the pattern stop-linux.sh uses (the helper's path holds no character
rem that a pattern reads specially).
:end_keepalive
wsl --distribution %distribution% --user root --exec pkill -x -f "%keepalive_file% infinity" >nul 2>&1
exit /b 0
