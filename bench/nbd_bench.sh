#!/usr/bin/env bash
# NBD server throughput: fio's nbd engine (one connection, one job) against kelvor and
# against qemu-nbd (-t --cache=none --aio=native: O_DIRECT and native AIO, the peer of the
# same design), each on a fresh fully written data file of the same size on the same file
# system, beside fio libaio with direct=1 on such a file (the storage limit). nbdkit's file
# plugin is shown for reference when installed (it goes through the page cache).
#
#   bench/nbd_bench.sh [directory] [seconds per run] [file size in MiB]
#
# Defaults: /var/tmp, 5, 1024. KELVOR names the binary (default build/src/kelvor); ONLY, a
# grep pattern, keeps the workloads whose names match (e.g. ONLY=1m).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-/var/tmp}
secs=${2:-5}
size_mb=${3:-1024}
kelvor=${KELVOR:-build/src/kelvor}
warmup=2

for tool in fio qemu-nbd ss; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$kelvor" ] || { echo "missing: $kelvor (scripts/build.sh release)" >&2; exit 1; }

work=$(mktemp -d "$dir/nbd_bench.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 20000))
        ss -ltn "sport = :$p" | grep -q ":$p" || { echo "$p"; return; }
    done
}

wait_port() {
    for _ in $(seq 1 200); do
        ss -ltn "sport = :$1" | grep -q ":$1" && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

fill_file() {
    fio --name=fill --filename="$1" --rw=write --bs=1M --iodepth=8 --ioengine=libaio \
        --direct=1 --size="${size_mb}M" --minimal >/dev/null
}

fill_nbd() {
    fio --name=fill --ioengine=nbd --uri="nbd://127.0.0.1:$1" --rw=write --bs=1M --iodepth=8 \
        --size="${size_mb}M" --minimal >/dev/null
}

# name rw bs depth
workloads=(
    "4k-randread-qd1 randread 4k 1"
    "4k-randwrite-qd1 randwrite 4k 1"
    "4k-randread-qd32 randread 4k 32"
    "4k-randwrite-qd32 randwrite 4k 32"
    "1m-seqread-qd8 read 1m 8"
    "1m-seqwrite-qd8 write 1m 8"
)

# prints "IOPS MiB/s" of one run; $1: engine arguments
run_fio() {
    local rw=$2 bs=$3 qd=$4 out
    out=$(fio --name=b $1 --rw="$rw" --bs="$bs" --iodepth="$qd" --numjobs=1 \
        --size="${size_mb}M" --time_based --runtime="$secs" --ramp_time="$warmup" \
        --norandommap --randrepeat=0 --minimal 2>/dev/null)
    case $rw in
        *read) echo "$out" | awk -F';' '$1 == 3 {printf "%d %.1f", $8, $7 / 1024}' ;;
        *) echo "$out" | awk -F';' '$1 == 3 {printf "%d %.1f", $49, $48 / 1024}' ;;
    esac
}

# kelvor, its store in $work/kelvor/disk (created at start), filled through NBD.
kport=$(free_port)
mkdir -p "$work/kelvor"
cat >"$work/kelvor/kelvor.xml" <<EOF
<kelvor>
  <pidfile>$work/kelvor/kelvor.pid</pidfile>
  <logging><type>file</type><level>error</level></logging>
  <worker>
    <type>nbd</type>
    <bind_socket>127.0.0.1:$kport</bind_socket>
    <count>1</count>
    <size>${size_mb}m</size>
    <storage_path>$work/kelvor/disk</storage_path>
    <index_path>$work/kelvor/disk</index_path>
    <dedup_path>$work/kelvor/disk</dedup_path>
    <control_socket>$work/kelvor/control.sock</control_socket>
    <dev_flags>direct</dev_flags>
  </worker>
</kelvor>
EOF
sed -i "s#<type>file</type>#<type filename=\"$work/kelvor/kelvor.log\">file</type>#" "$work/kelvor/kelvor.xml"
kargs=(-f -c "$work/kelvor/kelvor.xml")
[ "$(id -u)" -eq 0 ] && kargs+=(-i)
"$kelvor" "${kargs[@]}" >"$work/kelvor/stdout" 2>&1 &
pids+=($!)
wait_port "$kport"
for _ in $(seq 1 200); do [ -S "$work/kelvor/control.sock" ] && break; sleep 0.05; done
fill_nbd "$kport"

# qemu-nbd on its own fully written file.
qport=$(free_port)
fill_file "$work/qemu.img"
qemu-nbd -t --cache=none --aio=native -f raw -b 127.0.0.1 -p "$qport" "$work/qemu.img" &
pids+=($!)
wait_port "$qport"

# nbdkit's file plugin, for reference.
nport=""
if command -v nbdkit >/dev/null; then
    nport=$(free_port)
    fill_file "$work/nbdkit.img"
    nbdkit -f -i 127.0.0.1 -p "$nport" file "$work/nbdkit.img" >/dev/null 2>&1 &
    pids+=($!)
    wait_port "$nport"
fi

fill_file "$work/raw.img"

printf 'NBD servers, fio nbd engine (1 connection, 1 job), %s MiB files on %s, %ss runs after %ss warm-up, %s cores\n' \
    "$size_mb" "$(df -T "$dir" | awk 'NR==2 {print $2}')" "$secs" "$warmup" "$(nproc)"
printf '%-18s | %9s %9s | %9s %9s | %9s %9s | %7s %7s' workload kelvor MiB/s qemu-nbd MiB/s libaio MiB/s k/qemu k/limit
[ -n "$nport" ] && printf ' | %9s' nbdkit
printf '\n'
for w in "${workloads[@]}"; do
    read -r name rw bs qd <<<"$w"
    [ -n "${ONLY:-}" ] && ! grep -q -- "${ONLY}" <<<"$name" && continue
    read -r ki kb <<<"$(run_fio "--ioengine=nbd --uri=nbd://127.0.0.1:$kport" "$rw" "$bs" "$qd")"
    read -r qi qb <<<"$(run_fio "--ioengine=nbd --uri=nbd://127.0.0.1:$qport" "$rw" "$bs" "$qd")"
    read -r li lb <<<"$(run_fio "--ioengine=libaio --direct=1 --filename=$work/raw.img" "$rw" "$bs" "$qd")"
    printf '%-18s | %9d %9.1f | %9d %9.1f | %9d %9.1f | %7.2f %7.2f' "$name" "$ki" "$kb" "$qi" "$qb" \
        "$li" "$lb" "$(awk -v a="$ki" -v b="$qi" 'BEGIN {print b ? a / b : 0}')" \
        "$(awk -v a="$ki" -v b="$li" 'BEGIN {print b ? a / b : 0}')"
    if [ -n "$nport" ]; then
        read -r ni nb <<<"$(run_fio "--ioengine=nbd --uri=nbd://127.0.0.1:$nport" "$rw" "$bs" "$qd")"
        printf ' | %9d' "$ni"
    fi
    printf '\n'
done
