#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh [release|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=build;      flags=() ;;
  asan)    dir=build-asan; flags=(-DKELVOR_SANITIZE=ON -DKELVOR_E2E=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir" -- -k 0
