#!/usr/bin/env bash
# scripts/demo --in-app pairs, shows its live line with a measured latency and
# writes pictures; a SIGINT then leaves no process, socket or temporary folder
# behind.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
set -m  # the demo runs as a job of its own, which takes SIGINT
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ov-demo-test.XXXXXX")
demo_pid=""
trap '[ -n "$demo_pid" ] && kill -KILL "$demo_pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- demo output"; cat "$work/out" "$work/err" 2>/dev/null; exit 1; }

mkdir -p "$work/tmp"
started=$SECONDS
TMPDIR=$work/tmp OV_BUILD_DIR=$build "$src/scripts/demo" --in-app --out "$work/frames" \
    >"$work/out" 2>"$work/err" </dev/null &
demo_pid=$!

# Paired, and two status lines.
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ]; do
    [ "$(grep -c ' fps ' "$work/out" 2>/dev/null)" -ge 2 ] && break
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended by itself"
    sleep 0.2
done
grep -q '^paired$' "$work/out" || fail "no pairing"
[ "$(grep -c ' fps ' "$work/out")" -ge 2 ] || fail "no status lines"
echo "paired and two status lines after $((SECONDS - started)) s"
grep ' fps ' "$work/out" | head -2

# The painter's changes reach the viewer: a measured latency on the line.
while [ $SECONDS -lt $deadline ]; do
    grep -q 'latency [0-9.]* ms (median' "$work/out" 2>/dev/null && break
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended by itself"
    sleep 0.2
done
grep -q 'latency [0-9.]* ms (median' "$work/out" || fail "no latency measured on the live line"
grep -m1 'latency [0-9.]* ms (median' "$work/out"

# Everything the demo started, to look for afterwards.
descendants() {
    local p
    for p in $(ps -o pid= --ppid "$1"); do echo "$p"; descendants "$p"; done
}
started_pids=$(descendants "$demo_pid")
[ -n "$started_pids" ] || fail "no processes under the demo"
demo_tmp=$(ls -d "$work/tmp"/orvendal-demo.* 2>/dev/null)
[ -n "$demo_tmp" ] || fail "no temporary folder of the demo"
sockets=$(find "$demo_tmp" -type s 2>/dev/null)
[ -n "$sockets" ] || fail "no sockets in the demo's folder"

kill -INT "$demo_pid"
for _ in $(seq 150); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not end within 30 s of SIGINT"
wait "$demo_pid"
demo_pid=""

left=""
for p in $started_pids; do
    [ -d "/proc/$p" ] && [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)" != Z ] && left="$left $p($(cat /proc/$p/comm))"
done
[ -z "$left" ] || fail "left running:$left"
for s in $sockets; do [ -e "$s" ] && fail "socket left: $s"; done
[ -z "$(ls -A "$work/tmp")" ] || fail "temporary folders left: $(ls -A "$work/tmp")"
ls "$work/frames"/frame-*.png >/dev/null 2>&1 || fail "no PNG pictures"
[ -s "$work/frames/stream.h264" ] || fail "no H.264 stream"
grep -q "pictures and the H.264 stream are in $work/frames" "$work/err" || fail "the output folder was not named"
echo "ended cleanly: $(echo $started_pids | wc -w) processes gone, $(ls "$work/frames" | grep -c png) pictures"
