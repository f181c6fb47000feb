#!/usr/bin/env bash
# A first run of scripts/setup on a machine without a network (run in a network namespace with only
# loopback): with npm's cache empty it says what it could not reach and what to do, and fails, instead
# of npm's own error after its retries. Argument: the source folder.
set -euo pipefail
source_dir=$1
fail() {
  echo "setup check: $*" >&2
  exit 1
}
# Only where nothing but loopback is up: the check must reach no registry.
if ip -o link show up | grep -qv ': lo:'; then
  echo "setup check: skipped, a network is up here"
  exit 77
fi
dir=$(mktemp -d /tmp/pellix-setup-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/tree/scripts" "$dir/tree/shell/ui" "$dir/home"
cp "$source_dir/scripts/setup" "$dir/tree/scripts/"
cp "$source_dir/shell/ui/package.json" "$source_dir/shell/ui/package-lock.json" "$dir/tree/shell/ui/"

status=0
# The bound only keeps a setup that never ends from holding the run.
HOME="$dir/home" npm_config_cache="$dir/home/.npm" timeout 300 bash "$dir/tree/scripts/setup" >"$dir/out" 2>&1 || status=$?
out=$(cat "$dir/out")
[ "$status" -ne 0 ] || fail "it succeeded without a network: $out"
[ "$status" -ne 124 ] || fail "it was still running after 300 seconds: $out"
grep -q "^setup: could not reach the npm registry (.*), where the dashboard page's modules come from\. Connect this machine to the network .* and run scripts/setup again\.$" <<<"$out" ||
  fail "it did not say what it could not reach: $out"
if grep -q 'EAI_AGAIN' <<<"$out"; then fail "npm's own error came through: $out"; fi
echo "setup check: ok"
