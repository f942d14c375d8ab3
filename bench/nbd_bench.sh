#!/usr/bin/env bash
# NBD servers side by side with the storage limit, measured in one run on identical data:
#
#   raw     fio --ioengine=libaio --direct=1 on a file (the physical limit), on the server's
#           and fio's cores together
#   kelvor  this tree's build, one nbd worker, dev_flags direct (O_DIRECT, native AIO)
#   qemu    qemu-nbd -t --shared=0 --cache=none --aio=native
#   nbdkit  nbdkit file plugin, cache=none (when installed)
#
# Every data file lives in one directory on one file system and holds the same bytes, fully
# written before the first run. The NBD targets are driven by fio's nbd engine (one
# connection per job). Every server runs on SERVER_CPUS and every client on FIO_CPUS. Each
# workload runs REPS times; repetition r starts at target r of the list and goes round, so no
# target always follows the same one; before each run the page cache is written back and
# dropped, so one target's writeback does not land in the next one's figures. Cells show the
# median and the range over the repetitions; ratios are taken within a repetition, then their
# median. A server cannot beat the raw file it sits on: a median above the raw figure of the
# same repetitions (beyond LIMIT_TOL) is printed as a fault of the benchmark, not as a figure.
#
# The flush rows run bench_nbd_flush_latency: FLUSHES FLUSHes on one connection, each after a
# 4 KiB write, while another connection reads 4 KiB at QD1, with DIRTY_MB of dirty page cache
# in another file on the same file system. KELVOR_BEFORE adds another kelvor binary (the tree
# before a change, built elsewhere) to every row, on a store of its own filled the same way.
#
#   bench/nbd_bench.sh [directory] [seconds per run] [file size in MiB]
#
# Knobs (environment; the arguments above win over BENCH_DIR, RUNTIME and SIZE_MB):
#   BENCH_DIR    directory for the data files, on a real file system (build/bench-data)
#   RUNTIME      seconds measured per run (5), after RAMP seconds of warm-up (2)
#   SIZE_MB      size of each data file in MiB (1024)
#   REPS         repetitions of each workload and target (3; fewer is not a fair comparison)
#   ONLY         grep pattern: keep the workloads whose names match (e.g. ONLY=qd32, ONLY=flush)
#   SERVER_CPUS  cores for every server (0-1); FIO_CPUS cores for fio and the helper (2-3)
#   DIRTY_MB     dirty data for the flush rows (512); FLUSHES FLUSHes per run (20)
#   LIMIT_TOL    how far above the raw figure a median may lie before it is a fault (0.05)
#   KELVOR       the kelvor binary (build/src/kelvor)
#   FLUSH_HELPER the flush helper (build/bench/bench_nbd_flush_latency)
#   KELVOR_BEFORE another kelvor binary (the tree before a change), a target of every row,
#                shown as "kelvor (before)" with a kelvor/before ratio
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-${BENCH_DIR:-build/bench-data}}
secs=${2:-${RUNTIME:-5}}
size_mb=${3:-${SIZE_MB:-1024}}
ramp=${RAMP:-2}
reps=${REPS:-3}
only=${ONLY:-}
server_cpus=${SERVER_CPUS:-0-1}
fio_cpus=${FIO_CPUS:-2-3}
dirty_mb=${DIRTY_MB:-512}
flushes=${FLUSHES:-20}
kelvor_before=${KELVOR_BEFORE:-}
limit_tol=${LIMIT_TOL:-0.05}
kelvor=${KELVOR:-build/src/kelvor}
flush_helper=${FLUSH_HELPER:-build/bench/bench_nbd_flush_latency}

die() { echo "nbd_bench: $*" >&2; exit 1; }
. bench/bench_lib.sh

check_setup fio qemu-nbd nbdcopy taskset ss dd

# name rw bs depth jobs; every job has its own connection
workloads=(
    "4k-randread-qd1 randread 4k 1 1"
    "4k-randread-qd32 randread 4k 32 1"
    "4k-randwrite-qd1 randwrite 4k 1 1"
    "4k-randwrite-qd32 randwrite 4k 32 1"
    "1m-seqread-qd8 read 1m 8 1"
    "1m-seqwrite-qd8 write 1m 8 1"
    "4k-randread-qd32-8conn randread 4k 32 8"
)
selected=()
for w in "${workloads[@]}"; do
    name=${w%% *}
    if [ -z "$only" ] || grep -q -- "$only" <<<"$name"; then selected+=("$w"); fi
done
run_flush=0
if [ -z "$only" ] || grep -q -- "$only" <<<"flush"; then run_flush=1; fi
[ ${#selected[@]} -gt 0 ] || [ $run_flush -eq 1 ] || die "ONLY=$only matches no workload"
if [ $run_flush -eq 1 ] && [ ! -x "$flush_helper" ]; then
    die "missing $flush_helper (scripts/build.sh release)"
fi
if [ -n "$kelvor_before" ] && [ ! -x "$kelvor_before" ]; then
    die "KELVOR_BEFORE=$kelvor_before: no such program"
fi

check_dir $(((${kelvor_before:+1} + 5) * size_mb + dirty_mb + 64))
make_work nbd_bench

# One source of bytes for every target: fio's random buffers, written once, then copied.
fill_raw
copy_file() {
    dd if="$work/raw.img" of="$1" bs=1M iflag=direct oflag=direct status=none
}

kport=$(free_port)
start_kelvor "$kport"
bport=""
if [ -n "$kelvor_before" ]; then
    bport=$(free_port)
    start_kelvor "$bport" "$kelvor_before" kelvor-before
fi

qport=$(free_port)
copy_file "$work/qemu.img"
spawn_on_server_cpus "$work/qemu.log" qemu-nbd -t --shared=0 --cache=none --aio=native -f raw \
    -b 127.0.0.1 -p "$qport" "$work/qemu.img"
wait_port "$qport"

targets=(raw kelvor qemu)
[ -z "$kelvor_before" ] || targets+=(kelvor-before)
nport=""
if command -v nbdkit >/dev/null; then
    nport=$(free_port)
    copy_file "$work/nbdkit.img"
    spawn_on_server_cpus "$work/nbdkit.log" nbdkit -f -i 127.0.0.1 -p "$nport" file \
        "$work/nbdkit.img" cache=none
    wait_port "$nport"
    targets+=(nbdkit)
fi
settle

declare -A label=([raw]="raw libaio" [kelvor]=kelvor [qemu]=qemu-nbd [nbdkit]=nbdkit
                  [kelvor-before]="kelvor (before)")
declare -A port=([kelvor]=$kport [qemu]=$qport [nbdkit]=$nport [kelvor-before]=$bport)

# One fio run; prints IOPS for 4 KiB workloads, MiB/s for 1 MiB ones.
run_fio() {
    local target=$1 rw=$2 bs=$3 qd=$4 jobs=$5 engine out
    # The raw limit gets every core a served target uses (its server's and fio's): on fio's
    # cores alone, 8 jobs of submissions ran out of CPU below what the disk serves.
    local cpus=$fio_cpus
    if [ "$target" = raw ]; then
        engine=(--ioengine=libaio --direct=1 --filename="$work/raw.img")
        cpus=$server_cpus,$fio_cpus
    else
        engine=(--ioengine=nbd --uri="nbd://127.0.0.1:${port[$target]}")
    fi
    if ! out=$(taskset -c "$cpus" fio --name=b "${engine[@]}" --rw="$rw" --bs="$bs" --iodepth="$qd" \
        --numjobs="$jobs" --group_reporting --size="${size_mb}M" --time_based \
        --runtime="$secs" --ramp_time="$ramp" --norandommap --randrepeat=0 --minimal \
        2>"$work/fio.err"); then
        cat "$work/fio.err" >&2
        die "fio failed on ${label[$target]} ($rw $bs QD$qd x$jobs)"
    fi
    awk -F';' -v rw="$rw" -v bs="$bs" '$1 == 3 {
        iops = rw ~ /read/ ? $8 : $49; kib = rw ~ /read/ ? $7 : $48
        printf "%.1f", bs == "4k" ? iops : kib / 1024 }' <<<"$out"
}

marker="ABOVE RAW: bench fault"
notes=()

header() {
    local cpu
    cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
    echo "NBD servers vs the raw file, $(date -u '+%Y-%m-%d %H:%M UTC'), tree $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
    echo "machine: $(nproc) cores ($cpu), $fstype on $(df -P "$dir" | awk 'NR == 2 {print $1}'), ${size_mb} MiB files"
    echo "servers on cores $server_cpus, fio and helper on cores $fio_cpus; ${secs}s runs after ${ramp}s warm-up, $reps repetitions, order rotated"
    [ -z "$kelvor_before" ] || echo "kelvor (before): $kelvor_before"
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    [ $can_drop -eq 1 ] || echo "WARNING: cannot drop the page cache (not root): runs only sync between targets"
    [ "$reps" -ge 3 ] || echo "WARNING: fewer than 3 repetitions: not a fair comparison"
    echo
}
header

if [ ${#selected[@]} -gt 0 ]; then
    cols=("${targets[@]}")
    printf '| workload | unit |'
    for t in "${cols[@]}"; do printf ' %s |' "${label[$t]}"; done
    peers=(raw qemu)
    [ -z "$kelvor_before" ] || peers+=(kelvor-before)
    declare -A short=([raw]=raw [qemu]=qemu-nbd [kelvor-before]=before)
    for p in "${peers[@]}"; do printf ' kelvor/%s |' "${short[$p]}"; done
    printf '\n|---|---|'
    for _ in "${cols[@]}" "${peers[@]}"; do printf -- '---:|'; done
    printf '\n'
fi
for w in "${selected[@]}"; do
    read -r name rw bs qd jobs <<<"$w"
    unit=IOPS
    fmt='%.0f'
    [ "$bs" = 4k ] || unit=MiB/s
    declare -A val=()
    for ((r = 0; r < reps; r++)); do
        for t in $(rotation "$r" "${targets[@]}"); do
            settle
            val[$t,$r]=$(run_fio "$t" "$rw" "$bs" "$qd" "$jobs")
        done
    done
    printf '| %s | %s |' "$name" "$unit"
    declare -A faulty=()
    for t in "${targets[@]}"; do
        [ "$t" = raw ] && continue
        rs=()
        for ((r = 0; r < reps; r++)); do
            rs+=("$(ratio "${val[$t,$r]}" "${val[raw,$r]}")")
            if above "${rs[-1]}"; then
                notes+=("$name, repetition $((r + 1)): ${label[$t]} ${val[$t,$r]} above raw ${val[raw,$r]} $unit")
            fi
        done
        read -r m _ _ <<<"$(stats "${rs[@]}")"
        if above "$m"; then faulty[$t]=1; fi
    done
    for t in "${targets[@]}"; do
        vs=()
        for ((r = 0; r < reps; r++)); do vs+=("${val[$t,$r]}"); done
        if [ -n "${faulty[$t]:-}" ]; then printf ' %s |' "$marker"; else printf ' %s |' "$(cell "$fmt" "${vs[@]}")"; fi
    done
    for peer in "${peers[@]}"; do
        if [ -n "${faulty[kelvor]:-}" ]; then printf ' %s |' "$marker"; continue; fi
        rs=()
        for ((r = 0; r < reps; r++)); do rs+=("$(ratio "${val[kelvor,$r]}" "${val[$peer,$r]}")"); done
        printf ' %s |' "$(cell '%.2f' "${rs[@]}")"
    done
    printf '\n'
    unset val faulty
done

if [ $run_flush -eq 1 ]; then
    [ ${#selected[@]} -eq 0 ] || echo
    echo "flush: $flushes FLUSHes on one connection, each after a 4 KiB write, while another reads 4 KiB at QD1, ${dirty_mb} MiB dirty in another file on the same file system (ms; a FLUSH's time over qemu-nbd's within a repetition)"
    echo
    echo "| server | FLUSH median | FLUSH max | FLUSH / qemu-nbd | read max during FLUSHes | read median during FLUSHes | reads during FLUSHes | read median before |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    ftargets=("${targets[@]:1}")
    declare -A fl=()
    for ((r = 0; r < reps; r++)); do
        for t in $(rotation "$r" "${ftargets[@]}"); do
            settle
            line=$(on_fio_cpus "$flush_helper" "nbd://127.0.0.1:${port[$t]}" "$work/dirty" "$dirty_mb" "$flushes") ||
                die "flush helper failed on ${label[$t]}"
            rm -f "$work/dirty"
            for kv in $line; do fl[$t,${kv%%=*},$r]=${kv#*=}; done
        done
    done
    for t in "${ftargets[@]}"; do
        printf '| %s |' "${label[$t]}"
        for key in flush_ms flush_max_ms ratio max_ms p50_ms reads base_p50_ms; do
            vs=()
            for ((r = 0; r < reps; r++)); do
                if [ "$key" = ratio ]; then
                    vs+=("$(ratio "${fl[$t,flush_ms,$r]}" "${fl[qemu,flush_ms,$r]}")")
                else
                    vs+=("${fl[$t,$key,$r]}")
                fi
            done
            if [ "$key" = reads ]; then printf ' %s |' "$(cell '%.0f' "${vs[@]}")"; else printf ' %s |' "$(cell '%.2f' "${vs[@]}")"; fi
        done
        printf '\n'
    done
fi

echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#notes[@]} -gt 0 ]; then
    echo "samples above the raw limit (beyond ${limit_tol}), faults of the benchmark:"
    printf '  %s\n' "${notes[@]}"
fi
