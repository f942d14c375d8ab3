#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs kelvor in the foreground on
# 127.0.0.1 from examples/kelvor.xml, with the disk's data under ./data. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release

config=examples/kelvor.xml
port=$(sed -n 's:.*<bind_socket>[^<]*\:\([0-9]*\)</bind_socket>.*:\1:p' "$config")
mkdir -p data

args=(-f -c "$config")
# As root the workers would keep root's rights; the example runs them so on purpose.
if [ "$(id -u)" -eq 0 ]; then args+=(-i); fi

cat <<MSG
kelvor serves a 1 GiB disk on 127.0.0.1:${port} (data in $(pwd)/data/disk0).
Connect with, for example:
    nbdinfo nbd://127.0.0.1:${port}
    qemu-io -f raw -c 'write -P 0x5a 0 64k' -c 'read -P 0x5a 0 64k' nbd://127.0.0.1:${port}
Control socket: $(pwd)/data/kelvor.ctl (e.g. echo get_status | socat - UNIX-CONNECT:data/kelvor.ctl)
Stop with Ctrl-C.
MSG
exec build/src/kelvor "${args[@]}"
