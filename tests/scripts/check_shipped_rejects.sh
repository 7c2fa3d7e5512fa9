#!/bin/sh
# Shows that check_shipped.sh refuses a batch file that tests an exit code with "if errorlevel",
# in any spelling, or reads %errorlevel% inside a parenthesised block, and lets comments and the
# safe forms pass; and that it refuses a placeholder left in, a setting's or a shared piece's. Each row is added to a copy of the shipped folder (a "\n" in it starts a new
# line); "bad" rows must make the check fail.
#
#   check_shipped_rejects.sh CHECK_SCRIPT RES_DIR
set -u
check="$1"
res="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvora-check-shipped.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
bad=0
while IFS='|' read -r want line; do
  rm -rf "$work/res"
  cp -R "$res" "$work/res"
  printf '%s\r\n' "$line" | sed 's/\\n/\r\n/g' >>"$work/res/stop-win.bat"
  if sh "$check" "$work/res" >/dev/null 2>&1; then got=ok; else got=bad; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: \"$line\" is $got, not $want"
    bad=1
  fi
done <<'ROWS'
bad|if errorlevel 1 goto failed
bad|  IF NOT ERRORLEVEL 1 echo ready
bad|(if errorlevel 1 exit /b 1)
bad|wsl --list & if errorlevel 1 exit /b 1
ok|rem "if errorlevel 1" counts negative codes as success
ok|  @REM if not errorlevel 1 goto x
ok|:: if errorlevel 1 goto x
ok|if "%errorlevel%"=="0" goto ready
ok|wsl --list || exit /b 1
bad|wsl --list || (\n  echo failed with %errorlevel%\n  exit /b 1\n)
bad|wsl --list || (echo failed with %ERRORLEVEL% & exit /b 1)
bad|if "%status%"=="1" (\n  echo one\n) else (\n  exit /b %errorlevel%\n)
bad|for %%d in (a b) do (\n  if "%%d"=="a" (\n    echo a\n  )\n  set "status=%errorlevel%"\n)
ok|if "%errorlevel%"=="0" (\n  echo ready\n)
ok|wsl --list || (\n  echo failed\n  exit /b 1\n)\nset "status=%errorlevel%"
ok|(\n  rem %errorlevel% is read too early here\n)
ok|echo "(" ^( %errorlevel%
bad|set "host=@KELVORA_REGISTRY_HOST@"
bad|rem @KELVORA_INCLUDE_linux-common@
ok|rem user@example.invalid @ noon
ROWS
[ "$bad" -eq 0 ] && echo "ok"
exit "$bad"
