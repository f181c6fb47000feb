#!/usr/bin/env bash
# The build stamp follows the checkout at every run, and leaves its header untouched (so nothing is
# rebuilt) while the commit stays. Arguments: the cmake program and the stamp script.
set -euo pipefail
cmake=$1
script=$2
dir=$(mktemp -d /tmp/pellix-stamp-XXXXXX)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "build stamp check: $*" >&2
  exit 1
}

repo="$dir/repo"
header="$dir/out/build_stamp.h"
mkdir -p "$repo" "$dir/out"
commit() {
  echo "$1" >"$repo/file"
  git -C "$repo" add file
  git -C "$repo" -c user.name=stamp -c user.email=stamp@localhost commit -q -m "$1"
  git -C "$repo" rev-parse --short=7 HEAD
}
stamp() { "$cmake" -DSOURCE_DIR="$repo" -DOUTPUT="$header" -P "$script"; }

git -C "$repo" init -q
first=$(commit one)
stamp
grep -q "build_commit = \"$first\";" "$header" || fail "the first commit is not in $(cat "$header")"
grep -q "^inline constexpr const char\* build_date = \"$(date -u +%Y-%m-%d)\";$" "$header" || fail "today is not in $(cat "$header")"

# An old time on the header shows whether a run wrote it again.
touch -d '2000-01-01 00:00:00' "$header"
stamp
[ "$(stat -c %Y "$header")" = "$(date -d '2000-01-01 00:00:00' +%s)" ] || fail "an unchanged commit rewrote the header"

second=$(commit two)
stamp
grep -q "build_commit = \"$second\";" "$header" || fail "the new commit is not in $(cat "$header")"
echo "build stamp check: ok"
