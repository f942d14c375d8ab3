#!/usr/bin/env bash
# Configures and builds one build tree: all of it, or the targets named (scripts/test.sh names
# what its stages run). Usage: build.sh [release|asan|tsan] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift $(($# > 0))
case "$kind" in
  release) dir=build;      flags=() ;;
  asan)    dir=build-asan; flags=(-DKELVOR_SANITIZE=ON -DKELVOR_E2E=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; flags=(-DKELVOR_SANITIZE=thread -DKELVOR_E2E=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [release|asan|tsan] [target...]" >&2; exit 2 ;;
esac
# Configured every time, so a tree made before a flag changed gets it too; a warning fails
# the build.
cmake -S . -B "$dir" -G Ninja -DKELVOR_WERROR=ON "${flags[@]}" >/dev/null
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "$dir" "${targets[@]}" -- -k 0
