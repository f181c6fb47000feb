#!/usr/bin/env bash
# Every source and test file compiles by itself, not only inside the unity batch the build puts it in.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELLIX_ALONE_BUILD:-build/alone}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=OFF -DPELLIX_BENCH=ON >/dev/null
# The one generated header that sources include.
cmake --build "$build" --target pellix_build_stamp >/dev/null
mkdir -p "$build/alone"
ninja -C "$build" -t inputs all | grep '\.o$' >"$build/alone/built-objects.txt"
cmake -DBUILD_DIR="$(cd "$build" && pwd)" -DSOURCE_DIR="$PWD" -P cmake/EachFileAlone.cmake
# A file alone takes well under 1.5 GiB to check.
jobs=$(($(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1572864))
ninja -C "$build/alone" -k 0 -j "$((jobs > 0 ? jobs : 1))"
