#!/usr/bin/env bash
# Installs the build into a prefix of its own and checks what the desktop sees there: the program,
# its entry and its icons. Arguments: the cmake program and the build folder.
set -euo pipefail
cmake=$1
build=$2
prefix=$(mktemp -d /tmp/pellix-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() {
  echo "install check: $*" >&2
  exit 1
}

program="$prefix/bin/pellix-host"
[ -x "$program" ] || fail "no program at $program"

entry="$prefix/share/applications/pellix-host.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
grep -qx "Exec=\"$program\"" "$entry" || fail "the entry does not start $program: $(grep ^Exec= "$entry")"
grep -qx "Icon=pellix-host" "$entry" || fail "the entry names no pellix-host icon"
grep -qx "Name=Pellix Host" "$entry" || fail "the entry is not named Pellix Host"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
fi

icons="$prefix/share/icons/hicolor"
grep -q "<svg" "$icons/scalable/apps/pellix-host.svg" || fail "no scalable icon"
# Each PNG: the signature, then the header's width and height as big-endian numbers.
for size in 16 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/pellix-host.png"
  [ -f "$png" ] || fail "no ${size}px icon"
  [ "$(od -An -tx1 -N8 "$png" | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "$png is not a PNG"
  width=$((16#$(od -An -tx1 -j16 -N4 "$png" | tr -d ' \n')))
  height=$((16#$(od -An -tx1 -j20 -N4 "$png" | tr -d ' \n')))
  [ "$width" -eq "$size" ] && [ "$height" -eq "$size" ] || fail "$png is ${width}x${height}"
done
echo "install check: the program, its entry and $(find "$icons" -type f | wc -l) icons are in place"
