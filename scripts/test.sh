#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test on the
# release build, the unit tests again under AddressSanitizer and UBSan, and the end-to-end
# snapshot I/O and mirror teardown cases against the sanitizer build of kelvor.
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
# The snapshot I/O cases (tests/e2e/nbd_snapshot_io_test.cc) and the mirror teardown cases
# (tests/e2e/nbd_mirror_test.cc) once more, against the sanitizer build of kelvor; they check
# the worker's log for its reports.
(cd build && KELVOR_E2E_BIN="$PWD/../build-asan/src/kelvor" ASAN_OPTIONS=detect_leaks=0 \
   UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs" \
   -R '^(SnapshotIo|SnapshotFileFailure|MirrorTeardown)\.' --timeout 600) || status=1
# The tests that run the 32-bit tarq once more under user-mode emulation, the way a machine
# whose kernel runs no 32-bit programs runs them.
(cd build && KELVOR_TEST_FORCE_QEMU_I386=1 ctest --output-on-failure -j "$jobs" \
   -R '^(Devices/TarqIdentifies|Tarq[A-Za-z]*|Install)\.' --timeout 600) || status=1
exit $status
