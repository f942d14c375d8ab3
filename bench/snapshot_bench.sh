#!/usr/bin/env bash
# The cost of snapshots to the main disk's writes, measured in one run:
#
#   raw      fio --ioengine=libaio --direct=1 on a file of the disk's size (the physical limit)
#   0 snaps  kelvor, 4 KiB random writes at QD32 to the main port, no snapshot
#   1 snap   the same right after one snapshot was taken
#   3 snaps  the same right after three snapshots were taken
#
# Every kelvor run writes the same number of 4 KiB blocks (IO_MB) at random places of the same
# fully written disk (SIZE_MB), fio's nbd engine on one connection, so every configuration
# does the same work: a write to a block no snapshot holds yet (a first write) first copies the
# block's old contents into each snapshot. The share of first writes is measured in each run
# from the first snapshot's bitmap (blocks copied / writes). The snapshots are stopped (and
# their files removed) after each run. kelvor runs on SERVER_CPUS, fio on FIO_CPUS. Each
# configuration runs REPS times; repetition r starts at configuration r and goes round; the
# page cache is written back and dropped before every run. Cells show the median and the
# range; ratios are taken within a repetition, then their median. A median above the raw
# figure (beyond LIMIT_TOL) is printed as a fault of the benchmark.
#
#   bench/snapshot_bench.sh [directory] [disk size in MiB] [MiB written per run]
#
# Knobs (environment; the arguments win): BENCH_DIR (build/bench-data), SIZE_MB (1024),
# IO_MB (256), REPS (3), SERVER_CPUS (0-1), FIO_CPUS (2-3), LIMIT_TOL (0.05),
# KELVOR (build/src/kelvor).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-${BENCH_DIR:-build/bench-data}}
size_mb=${2:-${SIZE_MB:-1024}}
io_mb=${3:-${IO_MB:-256}}
reps=${REPS:-3}
server_cpus=${SERVER_CPUS:-0-1}
fio_cpus=${FIO_CPUS:-2-3}
limit_tol=${LIMIT_TOL:-0.05}
kelvor=${KELVOR:-build/src/kelvor}

die() { echo "snapshot_bench: $*" >&2; exit 1; }
. bench/bench_lib.sh

check_setup fio nbdcopy taskset ss socat od
[ "$io_mb" -lt "$size_mb" ] || die "IO_MB must be below SIZE_MB"
check_dir $((2 * size_mb + 3 * io_mb + 64))
make_work snapshot_bench

ctl() { printf '%s\n' "$1" | socat -t 30 - "UNIX-CONNECT:$work/kelvor/control.sock" | head -n 1 | tr -d '\r'; }

# The same bytes for both: written once by fio, copied into kelvor's store through NBD.
fill_raw
# The snapshots take the ports that follow kelvor's.
kport=$(free_port 4)
start_kelvor "$kport"

block=4096
writes=$((io_mb * 1024 * 1024 / block))
blocks=$((size_mb * 1024 * 1024 / block))

# Set bits of a bitmap file.
bits() { od -An -v -tu1 "$1" | awk '{for (i = 1; i <= NF; i++) {b = $i; while (b) {c += b % 2; b = int(b / 2)}}} END {print c + 0}'; }

# One run: $1 is raw, or the number of snapshots taken right before it. Prints
# "IOPS first-write-share".
run() {
    local what=$1 engine out iops share=- i
    if [ "$what" = raw ]; then
        engine=(--ioengine=libaio --direct=1 --filename="$work/raw.img")
    else
        for ((i = 0; i < what; i++)); do
            [ "$(ctl "snap b$i")" = OK ] || die "snap b$i failed (see $work/kelvor/kelvor.log)"
        done
        engine=(--ioengine=nbd --uri="nbd://127.0.0.1:$kport")
    fi
    if ! out=$(on_fio_cpus fio --name=w "${engine[@]}" --rw=randwrite --bs=4k --iodepth=32 \
        --size="${size_mb}M" --io_size="${io_mb}M" --norandommap --randrepeat=0 --minimal \
        2>"$work/fio.err"); then
        cat "$work/fio.err" >&2
        die "fio failed ($what)"
    fi
    iops=$(awk -F';' '$1 == 3 {printf "%.1f", $49}' <<<"$out")
    if [ "$what" != raw ] && [ "$what" -gt 0 ]; then
        share=$(awk -v c="$(bits "$work/kelvor/disk/snap-b0/map")" -v w="$writes" 'BEGIN {printf "%.3f", c / w}')
        for ((i = 0; i < what; i++)); do
            [ "$(ctl "stop_snap b$i")" = OK ] || die "stop_snap b$i failed"
        done
        for _ in $(seq 1 600); do
            ls -d "$work/kelvor/disk/snap-"* >/dev/null 2>&1 || break
            sleep 0.1
        done
    fi
    echo "$iops $share"
}

configs=(raw 0 1 3)
declare -A label=([raw]="raw libaio" [0]="0 snapshots" [1]="1 snapshot" [3]="3 snapshots")
declare -A iops=() share=()
for ((r = 0; r < reps; r++)); do
    for c in $(rotation "$r" "${configs[@]}"); do
        settle
        read -r iops[$c,$r] share[$c,$r] <<<"$(run "$c")"
    done
done

cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
echo "snapshots and main-disk writes, $(date -u '+%Y-%m-%d %H:%M UTC'), tree $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "machine: $(nproc) cores ($cpu), $fstype on $(df -P "$dir" | awk 'NR == 2 {print $1}')"
echo "disk ${size_mb} MiB ($blocks blocks of 4 KiB), fully written; each run: $writes random 4 KiB writes (${io_mb} MiB) at QD32 on one connection"
echo "kelvor on cores $server_cpus, fio on cores $fio_cpus; $reps repetitions, order rotated"
[ $can_drop -eq 1 ] || echo "WARNING: cannot drop the page cache (not root): runs only sync between them"
[ "$reps" -ge 3 ] || echo "WARNING: fewer than 3 repetitions: not a fair comparison"
echo
echo "| configuration | write IOPS | ratio to 0 snapshots | ratio to raw | share of first writes |"
echo "|---|---:|---:|---:|---:|"
notes=()
for c in "${configs[@]}"; do
    vs=() r0=() rr=() sh=()
    for ((r = 0; r < reps; r++)); do
        vs+=("${iops[$c,$r]}")
        r0+=("$(ratio "${iops[$c,$r]}" "${iops[0,$r]}")")
        rr+=("$(ratio "${iops[$c,$r]}" "${iops[raw,$r]}")")
        [ "${share[$c,$r]}" = - ] || sh+=("${share[$c,$r]}")
    done
    read -r m _ _ <<<"$(stats "${rr[@]}")"
    if [ "$c" != raw ] && above "$m"; then
        printf '| %s | ABOVE RAW: bench fault | | | |\n' "${label[$c]}"
        notes+=("${label[$c]}: median ratio to raw $m")
        continue
    fi
    printf '| %s | %s | %s | %s | %s |\n' "${label[$c]}" "$(cell '%.0f' "${vs[@]}")" \
        "$([ "$c" = raw ] && echo - || cell '%.2f' "${r0[@]}")" \
        "$([ "$c" = raw ] && echo - || cell '%.2f' "${rr[@]}")" \
        "$([ ${#sh[@]} -gt 0 ] && cell '%.3f' "${sh[@]}" || echo -)"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#notes[@]} -gt 0 ]; then
    printf 'above the raw limit (beyond %s), faults of the benchmark:\n' "$limit_tol"
    printf '  %s\n' "${notes[@]}"
fi
