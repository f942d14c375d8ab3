#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test on the
# release build, the unit tests again under AddressSanitizer, LeakSanitizer and UBSan, the
# end-to-end tests of kelvor and vux against their sanitizer builds, then the unit tests and
# the end-to-end cases of the worker's threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Each tree builds only what the stages below run from it: build/ all but the benchmarks, which
# no test runs (`cmake --build build` builds them too); build-asan/ the unit tests and the
# kelvor and vux the end-to-end tests are pointed at; build-tsan/ the unit tests and its kelvor.
scripts/build.sh release src/all vux/all tarq/all tests/all
scripts/build.sh asan unit_tests kelvor vux
scripts/build.sh tsan unit_tests kelvor
status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
# Sanitizer runs: leaks are reported too, with whole stacks through the libraries built
# without frame pointers; GLib's slices come from malloc, so that a lost GList or GArray shows
# as a leak instead of hiding in the slice allocator's magazines.
san_env=(ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1
         G_SLICE=always-malloc)
(cd build-asan && env "${san_env[@]}" \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1
# The end-to-end tests once more against the sanitizer builds of kelvor and vux: a report on
# a program's output fails its test, leaks found by the checks at the workers' and daemons'
# orderly end included. Left out: tarq (its sanitizer build is part of its own test), and the
# install and vux binary checks, which look at the release build only.
(cd build && env "${san_env[@]}" KELVOR_E2E_BIN="$PWD/../build-asan/src/kelvor" \
   VUX_E2E_BIN="$PWD/../build-asan/vux/vux" ctest --output-on-failure -j "$jobs" -L e2e \
   -E '^(Devices/TarqIdentifies|Tarq[A-Za-z]*|Install|VuxBinary)\.' --timeout 600) || status=1
# The tests that run the 32-bit tarq once more under user-mode emulation, the way a machine
# whose kernel runs no 32-bit programs runs them.
(cd build && KELVOR_TEST_FORCE_QEMU_I386=1 ctest --output-on-failure -j "$jobs" \
   -R '^(Devices/TarqIdentifies|Tarq[A-Za-z]*|Install)\.' --timeout 600) || status=1
# The unit tests again under ThreadSanitizer, and the end-to-end mirroring, peer-query,
# snapshot I/O, flush and many-client cases against its kelvor: races between the event loop
# and the mirror, work and flush threads of the real worker. A unit test with a report exits
# with status 66, and every report is kept under build-tsan/reports (forked children and
# captured logs included); kelvor's reports go to its log, which the end-to-end helpers check.
# ThreadSanitizer maps its shadow memory at fixed addresses, which a kernel that randomises
# mappings over more bits than it allows breaks; the runs go without address randomisation.
no_aslr=(setarch "$(uname -m)" -R)
tsan_reports="$PWD/build-tsan/reports"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
(cd build-tsan && TSAN_OPTIONS="log_path=$tsan_reports/unit" "${no_aslr[@]}" \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1
if compgen -G "$tsan_reports/unit.*" >/dev/null; then
  cat "$tsan_reports"/unit.*
  status=1
fi
tsan_e2e='^((LocalMirror|RemoteMirror|MirrorTeardown|PeerQueries|SnapshotIo)\.'
tsan_e2e+='|NbdIsolation\.(SlowFlush|DisconnectCloses)|NbdService\.ManyClients'
tsan_e2e+='|PowerCut\.|FlushCost\.)'
(cd build && KELVOR_E2E_BIN="$PWD/../build-tsan/src/kelvor" "${no_aslr[@]}" \
   ctest --output-on-failure -j "$jobs" -R "$tsan_e2e" --timeout 600) || status=1
exit $status
