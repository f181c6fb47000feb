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
grep -qx "Comment=Share a drive with the phones, tablets and TVs in your home" "$entry" ||
  fail "the entry's comment is not the sentence a menu shows: $(grep ^Comment= "$entry")"
# Without a tray, the entry's actions are the only way to the tray's two items.
grep -qx "Actions=open;quit;" "$entry" || fail "the entry offers no open and quit actions"
action() { awk -v a="[Desktop Action $1]" '$0 == a {on = 1; next} /^\[/ {on = 0} on' "$entry"; }
action open | grep -qx "Name=Open Pellix Host" || fail "the open action is not named as the tray's item"
action open | grep -qx "Exec=\"$program\"" || fail "the open action does not start $program"
action quit | grep -qx "Name=Quit and stop sharing" || fail "the quit action is not named as the tray's item"
action quit | grep -qx "Exec=\"$program\" --quit" || fail "the quit action does not ask the program to quit"
if command -v desktop-file-validate >/dev/null; then
  # It warns on standard output and still answers success, so any word from it is a fault.
  said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refused the entry: $said"
  [ -z "$said" ] || fail "desktop-file-validate: $said"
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
# What an uninstall removes: the manifest names every file put in place.
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] || fail "no $manifest"
unlisted=$(comm -23 <(find "$prefix" -type f | sort) <(sort "$manifest"))
[ -z "$unlisted" ] || fail "installed but not in $manifest: $unlisted"
echo "install check: the program, its entry and $(find "$icons" -type f | wc -l) icons are in place"
