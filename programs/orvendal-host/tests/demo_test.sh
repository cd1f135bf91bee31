#!/usr/bin/env bash
# scripts/demo on one road pairs, shows its live line with a measured latency
# and writes pictures; a SIGINT then leaves no process, socket or temporary
# folder behind.
#   demo_test.sh SOURCE_DIR BUILD_DIR [in-app|daemon]
# in-app (the default): the session runs in the desktop application;
# daemon: the daemon brokers it and the agent captures.
set -uo pipefail
set -m  # the demo runs as a job of its own, which takes SIGINT
src=$1
build=$2
road=${3:-in-app}
case "$road" in
    in-app) road_args=(--in-app) ;;
    daemon) road_args=() ;;
    *) echo "demo_test.sh: unknown road: $road"; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/ov-demo-test.XXXXXX")
demo_pid=""
trap '[ -n "$demo_pid" ] && kill -KILL "$demo_pid" 2>/dev/null; rm -rf "$work"' EXIT
# On a failure the demo still ends what it started (SIGINT); SIGKILL only
# when it does not end.
fail() {
    if [ -n "$demo_pid" ] && kill -INT "$demo_pid" 2>/dev/null; then
        for _ in $(seq 150); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.2; done
    fi
    echo "FAIL: $*"; echo "--- demo output"; cat "$work/out" "$work/err" 2>/dev/null; exit 1
}

mkdir -p "$work/tmp"
started=$SECONDS
TMPDIR=$work/tmp OV_BUILD_DIR=$build "$src/scripts/demo" "${road_args[@]}" --out "$work/frames" \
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
if [ "$road" = daemon ]; then
    # The session went through the daemon and the agent, both the demo's own.
    programs=$(for p in $started_pids; do basename "$(readlink "/proc/$p/exe")" 2>/dev/null; done)
    grep -qx 'orvendal-host-daemon' <<<"$programs" || fail "no daemon among the demo's processes"
    grep -qx 'orvendal-host-agent' <<<"$programs" || fail "no agent among the demo's processes"
    [ -S "$demo_tmp/system/run/ui.sock" ] && [ -S "$demo_tmp/system/run/agent.sock" ] ||
        fail "the daemon's sockets are not in the demo's system folder"
    figures=$(grep -m1 'paired [0-9.]* s after the host started, [0-9.]* s after it was up' "$work/err")
    [ -n "$figures" ] || fail "no pairing time"
    echo "${figures#demo: }"
    up_s=$(sed -n 's/.*, \([0-9.]*\) s after it was up.*/\1/p' <<<"$figures")
    awk -v s="$up_s" 'BEGIN { exit !(s <= 10) }' || fail "the viewer paired $up_s s after the host was up, more than 10 s"
fi

kill -INT "$demo_pid"
for _ in $(seq 150); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not end within 30 s of SIGINT"
wait "$demo_pid"
demo_pid=""

# A process the demo ended may still be on its way out (one it does not
# reap itself is reaped by init), so this gives them 10 s; one that is gone
# between two reads of /proc is gone.
still_running() {
    local p state left=""
    for p in $started_pids; do
        state=$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null) || continue
        [ -n "$state" ] && [ "$state" != Z ] && left="$left $p($(cat "/proc/$p/comm" 2>/dev/null))"
    done
    echo "$left"
}
left=$(still_running)
for _ in $(seq 50); do
    [ -z "$left" ] && break
    sleep 0.2
    left=$(still_running)
done
[ -z "$left" ] || fail "left running:$left"
for s in $sockets; do [ -e "$s" ] && fail "socket left: $s"; done
[ -z "$(ls -A "$work/tmp")" ] || fail "temporary folders left: $(ls -A "$work/tmp")"
ls "$work/frames"/frame-*.png >/dev/null 2>&1 || fail "no PNG pictures"
[ -s "$work/frames/stream.h264" ] || fail "no H.264 stream"
grep -q "pictures and the H.264 stream are in $work/frames" "$work/err" || fail "the output folder was not named"
if [ "$road" = daemon ]; then
    grep -q 'peak memory: daemon [0-9]* MiB, agent [0-9]* MiB' "$work/err" || fail "no peak memory figures"
    grep 'peak memory' "$work/err"
fi
echo "ended cleanly: $(echo $started_pids | wc -w) processes gone, $(ls "$work/frames" | grep -c png) pictures"
