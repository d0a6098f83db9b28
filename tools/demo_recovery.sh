#!/usr/bin/env bash
# The demo's second act, without hardware: a module whose firmware no longer runs is brought back
# through its processor's boot loader. The LPC17xx ISP boot-loader simulator stands in for the
# chip (flash full of broken firmware, the line paced at 115200 baud, the datasheet's erase and
# copy times, a UART that keeps the rate it synchronised at), the reference update
# server knows which module and build belong to the chip's fingerprint. The updater reads the
# fingerprint (-N), then recovers the module (-U -t RECOVER): it asks the server, downloads the
# image, unscrambles it with the fingerprint and writes it into flash. At the end the flash is
# compared with the firmware. The server and the chip stop at the end, whatever happened.
set -euo pipefail
cd "$(dirname "$0")/.."

updater=./build/Updater
chip=./build/tools/lpc_isp/korvel-lpc-isp
fingerprint=1A2B3C4D,00C0FFEE,5EED0001,12345678 # the device serial number the chip reports
serial=40F5849A
build=1203
size=65536

work="$(mktemp -d)"
server="" chip_pid=""
stop_chip() {
  if [ -n "$chip_pid" ]; then kill "$chip_pid" 2>/dev/null || true; wait "$chip_pid" 2>/dev/null || true; fi
  chip_pid=""
}
cleanup() {
  stop_chip
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The module's firmware image, scrambled for this chip as the server keeps recovery images, and a
# catalogue that names the module and build for the fingerprint.
mkdir -p "$work/catalogue"
python3 tools/birdwriter.py image "$work/catalogue/relay-$build.bird" --build "$build" \
  --version 1.4.2 --serial "$serial" --model KV-RELAY --firmware-address 0 \
  --firmware-size "$size" --loader-size 0 --scramble "$fingerprint" --end-marker
printf 'device %s KV-RELAY\nfingerprint %s %s %s\n' "$serial" "${fingerprint//,/ }" "$serial" \
  "$build" >"$work/catalogue/catalogue.txt"
head -c "$size" /dev/urandom >"$work/broken.bin"

python3 tools/update_server.py --catalogue "$work/catalogue" --port 0 --port-file "$work/port" \
  --lifetime 300 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the reference server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")/cgi/u"
echo "Reference update server at $url, store in $work/store"

# The chip after a reset with its ISP pin held: in its boot loader, ready for its handshake.
start_chip() {
  : >"$work/chip.out"
  "$chip" --link "$work/ttyLPC" --baud 115200 --datasheet-timing --keep-rate \
    --flash-in "$work/broken.bin" \
    --flash-out "$work/flash.bin" --exit-after-go --timeout 120 >"$work/chip.out" 2>&1 &
  chip_pid=$!
  for _ in $(seq 100); do grep -q '^PORT ' "$work/chip.out" && return 0; sleep 0.1; done
  echo "the ISP simulator did not start:" >&2; cat "$work/chip.out" >&2; exit 1
}

run() {
  echo
  echo "\$ Updater $*"
  "$updater" "$@" -s "$work/ttyLPC" -u "$url" -i "$work/store"
}

start_chip
run -N
# The chip stays synchronised after -N; the recovery finds it so.
run -U -t RECOVER
wait "$chip_pid" 2>/dev/null || true # it leaves the boot loader after G and writes its flash
chip_pid=""

echo
python3 - "$work/flash.bin" "$build" "$size" <<'EOF'
import sys
sys.path.insert(0, "tools")
from birdwriter import pseudo_random
flash = open(sys.argv[1], "rb").read()
firmware = pseudo_random("F" + sys.argv[2], int(sys.argv[3]))
ok = flash[:len(firmware)] == firmware and set(flash[len(firmware):]) <= {0xFF}
print("Flash after the recovery: %s" % ("the firmware, erased beyond it" if ok else "WRONG"))
sys.exit(0 if ok else 1)
EOF
