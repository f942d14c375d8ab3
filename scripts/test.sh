#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test on the
# release build, the unit tests again under AddressSanitizer and UBSan, and the mirroring
# end-to-end tests that need it against the sanitizer build of kelvor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
scripts/build.sh release
scripts/build.sh asan
status=0
# The mirroring tests that run kelvor under the sanitizers take the binary of the asan tree.
(cd build && KELVOR_ASAN_BIN="$PWD/../build-asan/src/kelvor" \
   ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1
exit $status
