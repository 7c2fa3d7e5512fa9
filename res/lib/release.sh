# Fetching and checking a release: which version to run, the downloads, the signature and the
# archive's contents. The including script sets release_base_url, work_dir, bin_dir and
# gui_image_file, and has fail and bounded.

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

# The latest version of the release channel (the one the installer compares the installed daemon
# with), in version. The text is trimmed and its leading "v"s dropped, as the installer reads it;
# it then goes into file names and addresses, so anything but a plain version is refused.
read_latest_version() {
  download "$release_base_url/linux/latest-version" "$work_dir/latest-version" --max-time 60 || {
    show_log "$work_dir/curl.log"
    fail "could not download $release_base_url/linux/latest-version"
  }
  version="$(tr -d ' \t\r\n' <"$work_dir/latest-version" | sed 's/^v*//')"
  valid_version "$version" || fail "the release host did not name a valid version"
}

# Whether the installed release stays as it is: it is whole (both programs and the web
# interface's image digest) and not older than the latest, version. Never a downgrade: an
# installed version newer than the channel's counts as up to date. Sets current (the installed
# version, or nothing), installed_digest (its image digest, or nothing) and gui_digest to it, and
# version to the one to run: the installed one when it stays, else the newer of it and the latest,
# as an install that lacks the web interface's image reference is fetched again.
installed_release_stays() {
  current="$(installed_version)"
  if [ -n "$current" ] && ! valid_version "$current"; then current=""; fi
  installed_digest="$(cat "$gui_image_file" 2>/dev/null)"
  if ! valid_digest "$installed_digest"; then installed_digest=""; fi
  gui_digest="$installed_digest"
  if [ -n "$current" ] && [ -x "$bin_dir/kelvorad" ] && [ -n "$gui_digest" ] &&
    ! version_older "$current" "$version"; then
    if [ "$(compare_versions "$current" "$version")" = 0 ]; then
      say "kelvora $version is already installed"
    else
      say "kelvora $current is installed, newer than the latest release $version"
    fi
    version="$current"
    return 0
  fi
  if [ -n "$current" ] && version_older "$version" "$current"; then version="$current"; fi
  return 1
}

# download_release ARCHIVE URL: the archive and its detached signature into work_dir.
download_release() {
  if ! download_large "$2" "$work_dir/$1" || ! download_large "$2.minisig" "$work_dir/$1.minisig"; then
    show_log "$work_dir/curl.log"
    fail "could not download $2"
  fi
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
