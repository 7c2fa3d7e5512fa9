# Semantic versions, as the release host names them and the installed tool reports them.
# A version as the release host names it: semantic versioning's form, nothing else (it goes
# into file names and addresses).
valid_version() {
  case "$1" in *[!0-9A-Za-z.+-]*) return 1 ;; esac
  printf '%s\n' "$1" | grep -Eqx \
    '(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?'
}

# The comparisons below print -1, 0 or 1 as their first argument comes before, equals or comes
# after their second. They run in command substitutions, so their variables stay their own.

# Text in ASCII order.
compare_text() {
  if [ "$1" = "$2" ]; then
    echo 0
  elif [ "$(printf '%s\n%s\n' "$1" "$2" | LC_ALL=C sort | head -n 1)" = "$1" ]; then
    echo -1
  else
    echo 1
  fi
}

# Numbers of any size, without leading zeros: the longer is the larger, and numbers of one length
# compare as text, so no digit count overflows the shell's arithmetic.
compare_numbers() {
  if [ "${#1}" -lt "${#2}" ]; then
    echo -1
  elif [ "${#1}" -gt "${#2}" ]; then
    echo 1
  else
    compare_text "$1" "$2"
  fi
}

# Two pre-releases, identifier by identifier: numbers by value, a number below a word, words in
# ASCII order, and when one list runs out first, it is the lower.
compare_prereleases() {
  a_rest="$1"
  b_rest="$2"
  while :; do
    a_id="${a_rest%%.*}"
    b_id="${b_rest%%.*}"
    case "$a_id" in *[!0-9]*) a_kind=word ;; *) a_kind=number ;; esac
    case "$b_id" in *[!0-9]*) b_kind=word ;; *) b_kind=number ;; esac
    if [ "$a_kind" != "$b_kind" ]; then
      if [ "$a_kind" = number ]; then echo -1; else echo 1; fi
      return
    fi
    if [ "$a_kind" = number ]; then
      order="$(compare_numbers "$a_id" "$b_id")"
    else
      order="$(compare_text "$a_id" "$b_id")"
    fi
    if [ "$order" != 0 ]; then
      echo "$order"
      return
    fi
    case "$a_rest" in *.*) a_rest="${a_rest#*.}" ;; *) a_rest="" ;; esac
    case "$b_rest" in *.*) b_rest="${b_rest#*.}" ;; *) b_rest="" ;; esac
    if [ -z "$a_rest" ] && [ -z "$b_rest" ]; then
      echo 0
      return
    fi
    if [ -z "$a_rest" ]; then
      echo -1
      return
    fi
    if [ -z "$b_rest" ]; then
      echo 1
      return
    fi
  done
}

# Two valid versions by semantic-versioning precedence: major, minor and patch by value, then a
# pre-release below its release; build metadata does not count.
compare_versions() {
  a="${1%%+*}"
  b="${2%%+*}"
  a_core="${a%%-*}."
  b_core="${b%%-*}."
  a_pre="${a#"${a_core%.}"}"
  a_pre="${a_pre#-}"
  b_pre="${b#"${b_core%.}"}"
  b_pre="${b_pre#-}"
  while [ -n "$a_core" ]; do
    order="$(compare_numbers "${a_core%%.*}" "${b_core%%.*}")"
    if [ "$order" != 0 ]; then
      echo "$order"
      return
    fi
    a_core="${a_core#*.}"
    b_core="${b_core#*.}"
  done
  if [ -z "$a_pre" ] && [ -z "$b_pre" ]; then
    echo 0
  elif [ -z "$a_pre" ]; then
    echo 1
  elif [ -z "$b_pre" ]; then
    echo -1
  else
    compare_prereleases "$a_pre" "$b_pre"
  fi
}

version_older() { [ "$(compare_versions "$1" "$2")" = -1 ]; }
