# What the macOS scripts share: how they report and find their tools.
say() { printf '%s\n' "$*"; }

has() { command -v "$1" >/dev/null 2>&1; }

# Apps started from the Finder get a bare PATH; Homebrew's tools live outside it.
for dir in /opt/homebrew/bin /usr/local/bin; do
  case ":$PATH:" in *":$dir:"*) ;; *) if [ -d "$dir" ]; then PATH="$PATH:$dir"; fi ;; esac
done
export PATH
