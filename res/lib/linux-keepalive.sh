# On Windows a hidden WSL session runs this so that WSL does not shut the idle distribution, and
# the node with it, down (install-win.bat starts it); a stopped or removed node no longer needs it.
keepalive="$lib_dir/wsl-keepalive"

# The keep-alive's command line is exactly the helper's path and "infinity" (see
# install-win.bat); pkill matches the whole line against a pattern, so the path is escaped.
end_keepalive() {
  has pkill || return 0
  pattern="$(printf '%s\n' "$keepalive infinity" | sed 's/[][\\.^$*+?(){}|]/\\&/g')"
  pkill -x -f "$pattern" >/dev/null 2>&1
  return 0
}
