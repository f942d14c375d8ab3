#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test on the
# release build, the unit tests again under AddressSanitizer and UBSan, and the end-to-end
# cases labelled asan_e2e against the sanitizer build of kelvor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
scripts/build.sh release
scripts/build.sh asan
status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1
# The end-to-end cases labelled asan_e2e once more, against the sanitizer build of kelvor.
(cd build && KELVOR_E2E_BIN="$PWD/../build-asan/src/kelvor" ASAN_OPTIONS=detect_leaks=0 \
   UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs" -L asan_e2e \
   --timeout 600) || status=1
exit $status
