#!/usr/bin/env bash
# How long flashing takes: `make flash`'s way (scripts/flash, lpc21isp at
# 115,200 baud) onto an emulated board with a blank flash, three times
# unpaced (--fast) and three times paced, each the median of its three.
# "Board time" is the emulator's own count from the host's first byte to
# the boot loader's Go, in the board's virtual seconds; "wall" is how long
# scripts/flash ran. Unpaced, the board keeps up with anything, so its time
# is the line's; paced, it is what the board sees while the tool also
# pauses between its commands.
#   bench/flash_time.sh EMULATOR CHECKER IMAGE
set -euo pipefail
emu=$1
check=$2
image=$3
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scratch=$(mktemp -d)
# An emulator still running (the script stopped halfway) is this script's child.
trap 'jobs=$(jobs -p); [ -z "$jobs" ] || kill $jobs 2>/dev/null; rm -rf "$scratch"' EXIT

# One flashing: prints "BOARD-SECONDS WALL-SECONDS".
flash_once() {
    rm -f "$scratch/board.flash" "$scratch/emu.err"
    "$emu" "$@" --flash "$scratch/board.flash" --uart0 "pty:$scratch/uart0" --uart1 none \
        2>"$scratch/emu.err" &
    local emu_pid=$!
    for _ in $(seq 100); do
        [ -e "$scratch/uart0" ] && break
        sleep 0.1
    done
    local start end board=""
    start=$(date +%s.%N)
    VANE_IMAGE_CHECK=$check "$top/scripts/flash" "$scratch/uart0" "$image" >"$scratch/flash.out" 2>&1 ||
        { cat "$scratch/flash.out" "$scratch/emu.err" >&2; exit 1; }
    end=$(date +%s.%N)
    for _ in $(seq 100); do
        board=$(sed -n "s/.*Go started the code, \([0-9.]*\) s after the host's first byte.*/\1/p" \
            "$scratch/emu.err")
        [ -n "$board" ] && break
        sleep 0.1
    done
    kill "$emu_pid"
    wait "$emu_pid" 2>/dev/null || true
    [ -n "$board" ] || { echo "flash_time.sh: the emulator did not report Go" >&2; exit 1; }
    awk -v board="$board" -v start="$start" -v end="$end" 'BEGIN { print board, end - start }'
}

median3() { sort -n | sed -n 2p; }

bytes=$("$check" "$image" | sed -n 's/.*, \([0-9]*\) bytes of flash.*/\1/p')
echo "Flashing $(basename "$image") ($bytes bytes) with scripts/flash onto a blank emulated board"
printf '%-9s %12s %10s\n' "" "board time" "wall"
for mode in unpaced paced; do
    args=()
    [ $mode = unpaced ] && args=(--fast)
    for _ in 1 2 3; do flash_once "${args[@]}" >>"$scratch/$mode"; done
    printf '%-9s %10.3f s %8.3f s\n' "$mode" "$(cut -d' ' -f1 "$scratch/$mode" | median3)" \
        "$(cut -d' ' -f2 "$scratch/$mode" | median3)"
done
echo "(medians of 3; board time: host's first byte to the boot loader's Go, virtual)"
