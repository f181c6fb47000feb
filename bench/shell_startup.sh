#!/usr/bin/env bash
# Start-up of the desktop program against a bare WebKitGTK window showing the same files, in one
# run: the time from process start to the page's first status answer (the program) or to the page's
# load (the reference), and the memory of each with its web processes, some seconds after start.
#   bench/shell_startup.sh <build dir with -DPELLIX_BENCH=ON>   (runs on its own display, loopback only)
set -euo pipefail
build=${1:-build/bench}
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${PELLIX_BENCH_INSIDE:-}" ]; then
  export PELLIX_BENCH_INSIDE=1
  exec "$here/scripts/isolated" "$here/scripts/with-display" bash "$0" "$build"
fi
tree_rss_kib() {  # the process and all its descendants
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" 2>/dev/null; for c in $(pgrep -P "$1" 2>/dev/null); do pgrep -P "$c"; done); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
now_ms() { date +%s%3N; }
runs=${RUNS:-3}
for i in $(seq "$runs"); do
  home=$(mktemp -d)
  start=$(now_ms)
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache "$build/shell/pellix-host" &
  pid=$!
  until grep -q "status in" "$home/config/Pellix/host.log" 2>/dev/null; do sleep 0.01; done
  program_ms=$(( $(now_ms) - start ))
  sleep 3
  program_kib=$(tree_rss_kib $pid)
  kill $pid; wait $pid 2>/dev/null || true

  start=$(now_ms)
  HOME=$home XDG_DATA_HOME=$home/data2 XDG_CACHE_HOME=$home/cache2 "$build/bench/pellix_bare_webview" > "$home/bare.out" &
  pid=$!
  until grep -q loaded_ms "$home/bare.out" 2>/dev/null; do sleep 0.01; done
  bare_ms=$(( $(now_ms) - start ))
  sleep 3
  bare_kib=$(tree_rss_kib $pid)
  kill $pid; wait $pid 2>/dev/null || true
  rm -rf "$home"
  awk -v p="$program_ms" -v b="$bare_ms" -v pm="$program_kib" -v bm="$bare_kib" 'BEGIN {
    printf "run: program %d ms to first status, bare window %d ms to load (ratio %.2f); memory %.1f MiB vs %.1f MiB (ratio %.2f)\n",
      p, b, p / b, pm / 1024, bm / 1024, pm / bm }'
done
