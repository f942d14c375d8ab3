# Pieces shared by the shell benchmarks; sourced, not run. The script sets, before it calls
# them: die (its own error line), dir, size_mb, reps, limit_tol, server_cpus, fio_cpus and
# kelvor, as its knobs say.

# Dies unless the tools in $@, the kelvor binary, REPS and both core lists are usable.
check_setup() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || die "missing $tool (scripts/install-deps.sh)"
    done
    [ -x "$kelvor" ] || die "missing $kelvor (scripts/build.sh release)"
    [ "$reps" -ge 1 ] 2>/dev/null || die "REPS must be a positive number"
    taskset -c "$server_cpus" true 2>/dev/null || die "SERVER_CPUS=$server_cpus: no such cores"
    taskset -c "$fio_cpus" true 2>/dev/null || die "FIO_CPUS=$fio_cpus: no such cores"
}

# Makes $dir and dies unless it is on a real file system with $1 MiB free; sets fstype.
check_dir() {
    local avail_mb
    mkdir -p "$dir"
    fstype=$(findmnt -n -o FSTYPE -T "$dir")
    case $fstype in tmpfs | ramfs) die "$dir is on $fstype: O_DIRECT needs a real file system" ;; esac
    avail_mb=$(df -Pm "$dir" | awk 'NR == 2 {print $4}')
    [ "$avail_mb" -ge "$1" ] || die "$dir has $avail_mb MiB free, needs $1"
}

# Makes the scratch directory $work (named after $1) under $dir; at exit every process in
# pids is stopped and $work removed. Sets can_drop when the page cache can be dropped.
make_work() {
    can_drop=0
    [ -w /proc/sys/vm/drop_caches ] && can_drop=1
    work=$(mktemp -d "$(realpath "$dir")/$1.XXXXXX")
    pids=()
    trap cleanup EXIT
}
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}

# A port below the ephemeral range (so outgoing connections do not take it meanwhile) that is
# free, with the $1 - 1 ports above it (default none).
free_port() {
    local n=${1:-1} p i busy
    while :; do
        p=$((12000 + RANDOM % 18000))
        busy=0
        for ((i = 0; i < n; i++)); do
            if ss -ltn "sport = :$((p + i))" | grep -q ":$((p + i))"; then busy=1; fi
        done
        if [ $busy -eq 0 ]; then echo "$p"; return; fi
    done
}

wait_port() {
    for _ in $(seq 1 200); do
        ss -ltn "sport = :$1" | grep -q ":$1" && return 0
        sleep 0.05
    done
    die "nothing listens on port $1"
}

# Writes back and drops the page cache, so one run's writeback does not land in the next.
settle() {
    sync
    if [ $can_drop -eq 1 ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}

on_server_cpus() { taskset -c "$server_cpus" "$@"; }
# Starts $2... on the server cores in the background, output to $1, and adds its pid to pids.
# taskset runs directly, not through a function: a function in the background is a subshell
# of its own, and stopping that at exit would leave the server running.
spawn_on_server_cpus() {
    local out=$1
    shift
    taskset -c "$server_cpus" "$@" >"$out" 2>&1 &
    pids+=($!)
}
on_fio_cpus() { taskset -c "$fio_cpus" "$@"; }

# The one source of bytes for every target: $work/raw.img, fio's random buffers.
fill_raw() {
    on_fio_cpus fio --name=fill --filename="$work/raw.img" --rw=write --bs=1M --iodepth=8 \
        --ioengine=libaio --direct=1 --size="${size_mb}M" --minimal >/dev/null
}

# kelvor on port $1 with its store in $work/$3 (default kelvor; created at start, O_DIRECT),
# the binary $2 (default $kelvor), filled from raw.img through NBD so that every block is
# written (reads of unwritten blocks would touch no disk). Returns once the port and the
# control socket are there and the copy is done.
start_kelvor() {
    local port=$1 bin=${2:-$kelvor} name=${3:-kelvor} args
    local kdir="$work/$name"
    mkdir -p "$kdir"
    cat >"$kdir/kelvor.xml" <<EOF
<kelvor>
  <pidfile>$kdir/kelvor.pid</pidfile>
  <logging><type filename="$kdir/kelvor.log">file</type><level>error</level></logging>
  <worker>
    <type>nbd</type>
    <bind_socket>127.0.0.1:$port</bind_socket>
    <count>1</count>
    <size>${size_mb}m</size>
    <storage_path>$kdir/disk</storage_path>
    <index_path>$kdir/disk</index_path>
    <dedup_path>$kdir/disk</dedup_path>
    <control_socket>$kdir/control.sock</control_socket>
    <dev_flags>direct</dev_flags>
  </worker>
</kelvor>
EOF
    args=(-f -c "$kdir/kelvor.xml")
    [ "$(id -u)" -eq 0 ] && args+=(-i)
    spawn_on_server_cpus "$kdir/stdout" "$bin" "${args[@]}"
    wait_port "$port"
    for _ in $(seq 1 200); do [ -S "$kdir/control.sock" ] && break; sleep 0.05; done
    [ -S "$kdir/control.sock" ] || die "kelvor did not start (see $kdir)"
    on_fio_cpus nbdcopy "$work/raw.img" "nbd://127.0.0.1:$port"
}

# Targets of repetition $1, rotated by the repetition's number; $2...: the candidates.
rotation() {
    local r=$1
    shift
    local list=("$@") n=$# i
    for ((i = 0; i < n; i++)); do printf '%s ' "${list[(i + r) % n]}"; done
}

# "median min max" of the numbers in $@.
stats() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s %s %s", m, v[1], v[NR] }'
}

# A cell "median (min-max)"; $1: printf format of one figure.
cell() {
    local fmt=$1 m lo hi
    shift
    read -r m lo hi <<<"$(stats "$@")"
    if [ "$reps" -eq 1 ]; then printf "$fmt" "$m"; return; fi
    printf "$fmt ($fmt-$fmt)" "$m" "$lo" "$hi"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", (b > 0 ? a / b : 0)}'; }
# True when ratio $1 lies above the physical limit by more than the tolerance.
above() { awk -v r="$1" -v t="$limit_tol" 'BEGIN {exit !(r > 1 + t)}'; }
