#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: quiet and quick when everything is already present. Another package manager at
# work (a new machine's automatic upgrades at boot, say) is waited for, up to 10 minutes in
# all (KELVOR_DEPS_LOCK_WAIT seconds, for tests).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libglib2.0-dev libevent-dev
  libgtest-dev googletest
  g++-multilib gcc-multilib libc6-dev-i386 lib32stdc++-12-dev
  libnbd-dev libnbd-bin fuse3 libfuse3-dev
  qemu-utils qemu-user fio socat nbdkit
  xfsprogs util-linux iproute2 procps psmisc
  binutils file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
lock_wait=${KELVOR_DEPS_LOCK_WAIT:-600}
# One wait for the whole script, said once: the update and the install may each meet a lock,
# and the deadline set when the first was met holds for both.
deadline=""

# apt-get with its arguments, tried again while another process holds one of apt's or dpkg's
# locks, until the deadline. apt's own DPkg::Lock::Timeout covers only the dpkg locks
# (update's lock on the package lists fails at once), so the loop covers every lock; once the
# wait has begun, apt waits on the dpkg locks itself, taking them as they go. Until then a try
# fails at once, so that the wait is said with apt's word for who holds the lock.
apt_get() {
  local err timeout=()
  local held='Could not get lock .*(held by process|temporarily unavailable)|is another process using it'
  err=$(mktemp)
  # sudo drops the environment: the settings go on apt-get's own command line.
  until $SUDO env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "${timeout[@]}" "$@" 2>"$err"; do
    if grep -Eq "$held" "$err" && [ -z "$deadline" ]; then
      deadline=$((SECONDS + lock_wait))
      echo "install-deps: waiting, up to $((lock_wait / 60)) minutes, for another package" \
           "manager: $(grep -m1 -o 'Could not get lock .*' "$err")" >&2
    fi
    if ! grep -Eq "$held" "$err" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2
      if grep -Eq "$held" "$err"; then
        echo "install-deps: gave up waiting after $((lock_wait / 60)) minutes" >&2
      fi
      rm -f "$err"
      return 1
    fi
    sleep 2
    timeout=(-o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0))")
  done
  cat "$err" >&2
  rm -f "$err"
}

echo "installing: ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
