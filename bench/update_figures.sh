#!/usr/bin/env bash
# Whole-update figures of the Updater program over TCP on loopback: a 256 KiB and a 1 MiB
# firmware update against the virtual module program, each with the time, image bytes per
# second (of the Updater's own "Update time", restarts of the module included), peak resident memory of the Updater process (/usr/bin/time -v), and beside it the
# median raw data round trip against the same module in the same run (26 image bytes each, by
# hand) and the rate that allows.
#
#   bench/update_figures.sh [BUILD_DIR]        (root: it runs in a private network namespace)
#
# The Updater reaches TCP modules through discovery, which never uses the loopback interface, so
# the module listens on the address of a veth end inside a private namespace; traffic to a local
# address still takes the kernel's loopback path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

if [ "${KORVEL_IN_NETNS:-}" != 1 ]; then
  exec env KORVEL_IN_NETNS=1 unshare -n "$0" "$build"
fi

address=10.9.0.1
port=9000
ip link set lo up
ip link add kb0 type veth peer name kb1
ip addr add $address/24 dev kb0
ip link set kb1 up
ip link set kb0 multicast on up
ip route add 224.0.0.0/4 dev kb0

work=$(mktemp -d)
module_pid=
cleanup() {
  [ -n "$module_pid" ] && kill "$module_pid" 2>/dev/null && wait "$module_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

printf '%-8s %9s %7s %12s %12s %12s %14s %9s\n' image "update s" "wall s" "image B/s" "peak RSS KiB" \
  "raw RTT us" "26 B/RTT B/s" "of limit"
for size in 262144 1048576; do
  image=$work/image-$size.bird
  python3 "$here/../tools/birdwriter.py" image "$image" --build 1002 --version 2.10.1 \
    --model 'Korvel Hub 16' --generic 0x4100 0x4200 --firmware-size $size
  store=$work/store-$size
  mkdir -p "$store"
  "$build/tools/virtual_module/korvel-virtual-module" --serial 0000ABCD --build 1001 \
    --version 2.9.4 --heartbeat 0 --new-firmware 1002:2.10.1 --tcp $port --listen $address \
    --discovery $address --for 300 </dev/null >"$work/module.log" 2>&1 &
  module_pid=$!
  sleep 0.5
  HOME=$store /usr/bin/time -v -o "$work/time.txt" "$build/Updater" -U -d 0000ABCD -f "$image" \
    -i "$store" >"$work/updater.txt" 2>&1 || { cat "$work/updater.txt"; exit 1; }
  seconds=$(sed -n 's/^Update time: \([0-9.]*\) sec.*/\1/p' "$work/updater.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt" |
    awk -F: '{ print $(NF-1) * 60 + $NF }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  raw=$("$build/bench/bench_update" --raw-tcp $address $port 2000)
  kill "$module_pid"; wait "$module_pid" 2>/dev/null || true; module_pid=
  awk -v n=$size -v s="$seconds" -v rss="$rss" -v raw="$raw" -v wall="$wall" 'BEGIN {
    rate = n / s; limit = 26 / (raw * 1e-6);
    printf "%-8s %9.3f %7.2f %12.0f %12d %12.1f %14.0f %8.1f%%\n", n / 1024 " KiB", s, wall, rate, rss, raw,
      limit, 100 * rate / limit }'
done
