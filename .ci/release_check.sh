#!/usr/bin/env bash
# What a user does after cloning, checked once per run: scripts/run with the full-catalog setting (the
# catalog tests' small dataset), the program it built starting with the full catalog, and the install
# of that same build. The benchmarks are built by scripts/test, in its build of everything, so none
# is left to break unseen and none is compiled twice.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/ci-release
home=$(mktemp -d /tmp/pellix-release-XXXXXX)
prefix=$home/prefix
log=$home/config/Pellix/host.log
cleanup() {
  [ -n "${started:-}" ] && { kill -TERM -- "-$started" 2>/dev/null && wait "$started" 2>/dev/null; } || true
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "release check: $*" >&2
  exit 1
}

# Packages and the page's modules come first, with the network; the run below has none.
bash scripts/setup

# The program runs with no network but loopback, on a display of its own, with settings of its own.
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
unset APPDATA PELLIX_LOG
PELLIX_CATALOG_SOURCE=catalog/tests/data/title_basics.tsv PELLIX_RUN_BUILD=$build \
  setsid scripts/isolated scripts/with-display scripts/run >"$home/run.out" 2>&1 &
started=$!
for _ in $(seq 1 3600); do
  [ -f "$log" ] && grep -q ": ready$" "$log" && break
  kill -0 "$started" 2>/dev/null || fail "scripts/run ended early: $(tail -20 "$home/run.out")"
  sleep 1
done
first=$(head -1 "$log" 2>/dev/null || true)
case "$first" in
  *" title catalog) starting; log at "*) ;;
  *) fail "the program did not start: $(tail -20 "$home/run.out")" ;;
esac
grep -q ": ready$" "$log" || fail "the program did not get ready: $(tail -20 "$log")"
case "$first" in
  *" full title catalog) "*) ;;
  *) fail "the program has no full catalog: $first" ;;
esac
grep -q "^PELLIX_CATALOG_SOURCE:FILEPATH=$PWD/catalog/tests/data/title_basics.tsv$" "$build/CMakeCache.txt" ||
  fail "the build does not keep the dataset"

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "the build scripts/run left does not install"
[ -x "$prefix/bin/pellix-host" ] || fail "no installed program"
[ -f "$prefix/share/icons/hicolor/48x48/apps/pellix-host.png" ] || fail "no installed icons"
echo "release check: scripts/run built a full catalog that starts, and its build installs"

# The sanitizer builds at -O1, scripts/tsan-run's as it documents it and the suite's at that level, from
# fresh folders: only the files whose false warnings once stopped them are compiled, the whole builds
# would take too long here.
optimised() {
  local folder=$1 option=$2
  shift 2
  rm -rf "$folder"
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-D$option=ON" -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 \
    >"$home/$option.out" 2>&1 || fail "the $option build at -O1 does not configure: $(tail -20 "$home/$option.out")"
  ninja -C "$folder" "$@" >>"$home/$option.out" 2>&1 || fail "the $option build at -O1 stops: $(grep -m5 'error' "$home/$option.out")"
}
optimised build/ci-tsan PELLIX_TSAN host/CMakeFiles/pellix_host_server.dir/server/src/files.cpp.o \
  platform/CMakeFiles/pellix_platform.dir/src/process.cpp.o
optimised build/ci-sanitize-o1 PELLIX_SANITIZE platform/CMakeFiles/pellix_platform.dir/src/process.cpp.o
echo "release check: the sanitizer builds at -O1 compile"
