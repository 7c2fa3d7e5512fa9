# Fetching and checking a release: the downloads, the signature, the archive's contents and what
# is installed now. The including script sets work_dir, bin_dir and fail, and has a bounded.

# Shows the last lines of a tool's captured output, so that a failure says why.
show_log() {
  if [ -s "$1" ]; then tail -n 15 "$1"; fi
}

# download URL FILE [CURL OPTIONS]: the options bound the transfer.
download() {
  url="$1"
  file="$2"
  shift 2
  curl --proto '=https' --tlsv1.2 --fail --silent --show-error --location \
    --retry 3 --connect-timeout 20 "$@" --output "$file" "$url" 2>>"$work_dir/curl.log"
}

# A large download may be slow, but one that stalls (under 1 KiB/s for a minute) is given up.
download_large() { download "$1" "$2" --speed-limit 1024 --speed-time 60; }

# The text "1.4.0" out of the tool's "CLI version: 1.4.0, ..." line, or nothing.
installed_version() {
  if [ ! -x "$bin_dir/kelvora" ]; then return 0; fi
  bounded 20 "$bin_dir/kelvora" version 2>/dev/null </dev/null |
    sed -n 's/.*CLI version:[[:space:]]*v*\([^,[:space:]]*\),.*/\1/p' | head -n 1
}

# An image digest as the signed archive names it, "sha256:" and 64 lower-case hex digits.
valid_digest() {
  case "$1" in sha256:*) ;; *) return 1 ;; esac
  hex="${1#sha256:}"
  [ "${#hex}" -eq 64 ] || return 1
  case "$hex" in *[!0-9a-f]*) return 1 ;; esac
}

# Checks the archive $1 in work_dir against its signature $1.minisig and the release key
# $work_dir/release.pub. The trusted comment is signed too; it must name this very archive, so
# that a validly signed older release cannot be served under a newer name.
verify_archive() {
  trusted_comment="$(minisign -V -Q -p "$work_dir/release.pub" -m "$work_dir/$1" \
    -x "$work_dir/$1.minisig" 2>"$work_dir/minisign.log")" || {
    show_log "$work_dir/minisign.log"
    fail "the signature of $1 does not match the release key; nothing was installed"
  }
  case " $trusted_comment " in
    *[[:space:]]"file:$1"[[:space:]]*) ;;
    *) fail "the signature of $1 was made for another file; nothing was installed" ;;
  esac
}

# Unpacks the verified archive $1 in work_dir and finds what it holds: the programs (new_cli,
# new_daemon) and the file naming the web interface's image (new_gui_image) with its digest
# (gui_digest).
unpack_archive() {
  { mkdir "$work_dir/unpack" && tar -xzf "$work_dir/$1" -C "$work_dir/unpack"; } ||
    fail "could not unpack $1"
  new_cli="$(find "$work_dir/unpack" -type f -name kelvora | head -n 1)"
  new_daemon="$(find "$work_dir/unpack" -type f -name kelvorad | head -n 1)"
  new_gui_image="$(find "$work_dir/unpack" -type f -name gui-image | head -n 1)"
  if [ -z "$new_cli" ] || [ -z "$new_daemon" ]; then
    fail "$1 holds no kelvora and kelvorad programs"
  fi
  gui_digest=""
  if [ -n "$new_gui_image" ]; then gui_digest="$(cat "$new_gui_image")"; fi
  valid_digest "$gui_digest" ||
    fail "$1 names no valid image of the node web interface; nothing was installed"
}
