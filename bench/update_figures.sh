#!/usr/bin/env bash
# Whole-update figures of the Updater program over TCP/IP: a 256 KiB and a 1 MiB firmware update
# against a virtual module, split by phase (connect, loader, restart, firmware, reboot, verify),
# each phase's median beside its floor (the module's own restart times, the image at the wire's
# limit of 26 image bytes per raw round trip, measured against the same kind of module in the
# same run), three runs of each size interleaved, neither end pinned to a processor (see
# bench_update --whole). Ends with one line for scripts, of the 1 MiB update:
#
#   summary: firmware_phase_of_limit=NN overhead_s=X.XX peak_rss_kib=K
#
#   bench/update_figures.sh [BUILD_DIR] [bench_update options]   (root: a private network
#                                                                namespace)
#
# --awake keeps the processors out of their idle states for the run (see bench_update).
#
# The Updater reaches TCP modules through discovery, which never uses the loopback interface, so
# the module listens on the address of a veth end inside a private namespace; traffic to a local
# address still takes the kernel's loopback path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
shift || true

if [ "${KORVEL_IN_NETNS:-}" != 1 ]; then
  exec env KORVEL_IN_NETNS=1 unshare -n "$0" "$build" "$@"
fi

address=10.9.0.1
port=9000
ip link set lo up
ip link add kb0 type veth peer name kb1
ip addr add $address/24 dev kb0
ip link set kb1 up
ip link set kb0 multicast on up
ip route add 224.0.0.0/4 dev kb0

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench_update" --whole "$build/Updater" $address $port "$@" | tee "$out"
sed -n 's/^figures size=1048576 \(.*\)/summary: \1/p' "$out"
