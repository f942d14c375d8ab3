#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test on the
# release build, the unit tests again under AddressSanitizer and UBSan, and the end-to-end
# snapshot I/O and mirror teardown cases against the sanitizer build of kelvor; then the unit
# tests and the end-to-end cases of the worker's threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
scripts/build.sh release
scripts/build.sh asan
scripts/build.sh tsan
status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1
# The snapshot I/O cases (tests/e2e/nbd_snapshot_io_test.cc) and the mirror teardown cases
# (tests/e2e/nbd_mirror_test.cc) once more, against the sanitizer build of kelvor; they check
# the worker's log for its reports.
(cd build && KELVOR_E2E_BIN="$PWD/../build-asan/src/kelvor" ASAN_OPTIONS=detect_leaks=0 \
   UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs" \
   -R '^(SnapshotIo|MirrorTeardown)\.' --timeout 600) || status=1
# The unit tests again under ThreadSanitizer, and the end-to-end mirroring, peer-query,
# snapshot I/O, flush and many-client cases against its kelvor: races between the event loop
# and the mirror, work and flush threads of the real worker. A unit test with a report exits
# with status 66, and every report is kept under build-tsan/reports (forked children and
# captured logs included); kelvor's reports go to its log, which the end-to-end helpers check.
tsan_reports="$PWD/build-tsan/reports"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
(cd build-tsan && TSAN_OPTIONS="log_path=$tsan_reports/unit" \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1
if compgen -G "$tsan_reports/unit.*" >/dev/null; then
  cat "$tsan_reports"/unit.*
  status=1
fi
tsan_e2e='^((LocalMirror|RemoteMirror|MirrorTeardown|PeerQueries|SnapshotIo)\.'
tsan_e2e+='|NbdIsolation\.(SlowFlush|DisconnectCloses)|NbdService\.ManyClients)'
(cd build && KELVOR_E2E_BIN="$PWD/../build-tsan/src/kelvor" ctest --output-on-failure -j "$jobs" \
   -R "$tsan_e2e" --timeout 600) || status=1
exit $status
