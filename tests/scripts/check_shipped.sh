#!/bin/sh
# Checks the configured scripts in a resource folder: every script is there, the build filled in
# every placeholder and shared piece, the batch files have CRLF line ends throughout (cmd misreads
# labels and blocks of LF-only files) and the shell scripts none (sh and bash choke on a carriage
# return).
# The line ends of the templates in TEMPLATE_DIR are checked too. No batch file tests a result
# with "if errorlevel N" or "if not errorlevel N": those read "at least N", so wsl.exe's negative
# exit codes (its failures) pass as success.
#
#   check_shipped.sh RES_DIR [TEMPLATE_DIR]
set -u
dir="$1"
templates="${2:-}"
bad=0
complain() {
  echo "$1"
  bad=1
}
for name in install-win.bat stop-win.bat uninstall-win.bat install-linux.sh stop-linux.sh \
  uninstall-linux.sh install-mac.sh stop-mac.sh uninstall-mac.sh icon.png; do
  [ -s "$dir/$name" ] || complain "$name is missing from $dir"
done
for file in "$dir"/*.bat "$dir"/*.sh; do
  [ -f "$file" ] || continue
  # Setting placeholders and the lines that include a shared piece (@KELVORA_INCLUDE_semver@).
  if grep -n '@KELVORA_[A-Za-z0-9_-]*@' "$file"; then complain "$file keeps a placeholder"; fi
done
for file in "$dir"/*.bat ${templates:+"$templates"/*.bat}; do
  [ -f "$file" ] || continue
  if ! awk '!/\r$/ { print FILENAME ":" FNR ": no CRLF line end"; bad = 1 } END { exit bad }' "$file"; then
    bad=1
  fi
  if [ -n "$(tail -c 1 "$file")" ]; then complain "$file does not end with a line end"; fi
  if grep -inE '(^|[^a-z0-9_])if[[:space:]]+(not[[:space:]]+)?errorlevel([^a-z0-9_]|$)' "$file" |
    grep -ivE '^[0-9]+:[[:space:]@]*(rem([[:space:]]|$)|::)'; then
    complain "$file tests an exit code with if errorlevel, which takes negative codes for success"
  fi
  # Parentheses outside double quotes and not escaped with ^ open and close blocks; comment
  # lines are skipped.
  if ! awk '
    { line = $0; sub(/\r$/, "", line) }
    tolower(line) ~ /^[[:space:]@]*(rem([[:space:]]|$)|::)/ { next }
    {
      quoted = 0
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\"") { quoted = !quoted; continue }
        if (!quoted && c == "^") { i++; continue }
        if (!quoted && c == "(") { depth++; continue }
        if (!quoted && c == ")") { if (depth > 0) depth--; continue }
        if (depth > 0 && tolower(substr(line, i, 12)) == "%errorlevel%") {
          print FILENAME ":" FNR ": " line
          bad = 1
          break
        }
      }
    }
    END { exit bad }' "$file"; then
    complain "$file reads %errorlevel% inside a block, where it is expanded before the block runs"
  fi
done
for file in "$dir"/*.sh ${templates:+"$templates"/*.sh}; do
  [ -f "$file" ] || continue
  if grep -n "$(printf '\r')" "$file"; then complain "$file has carriage returns"; fi
  [ -x "$file" ] || complain "$file is not executable"
done
[ "$bad" -eq 0 ] && echo "ok: $dir"
exit "$bad"
