#!/bin/sh
# Shows that check_shipped.sh refuses a batch file that tests an exit code with "if errorlevel",
# in any spelling, and lets comments and the safe forms pass. Each row is one line added to a
# copy of the shipped folder; "bad" rows must make the check fail.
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
  printf '%s\r\n' "$line" >>"$work/res/stop-win.bat"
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
ROWS
[ "$bad" -eq 0 ] && echo "ok"
exit "$bad"
