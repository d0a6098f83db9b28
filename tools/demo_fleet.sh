#!/usr/bin/env bash
# The demo's third act, without hardware: a rack of four modules updated with one command. Four
# virtual modules sit on one emulated USB bus (the real USB library underneath, through
# umockdev); three run build 1001 and one runs 1002 already. The reference update server offers
# both builds. The updater shows which modules are outdated (--outdated), then downloads each
# module's latest build and puts it in, side by side (-G -U --all), with one line per module and
# a summary at the end, and shows the list again. The server and the modules stop at the end,
# whatever happened.
set -euo pipefail
cd "$(dirname "$0")/.."

updater=./build/Updater
module=./build/tools/virtual_module/korvel-virtual-module
serials=(0000AB01 0000AB02 0000AB03 0000AB04) # the last one runs build 1002 already

# The steps, run by the virtual modules on their bus: tools/demo_fleet.sh --on-bus URL STORE
if [ "${1:-}" = "--on-bus" ]; then
  url="$2" store="$3"
  run() {
    echo
    echo "\$ Updater $*"
    "$updater" "$@" -u "$url" -i "$store"
  }
  run --outdated
  run -G -U --all
  sleep 1 # the modules restart into their new firmware
  run --outdated
  exit 0
fi

work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/catalogue"
for b in "1001 2.9.4" "1002 2.10.1"; do
  set -- $b
  python3 tools/birdwriter.py image "$work/catalogue/hub-$1.bird" --build "$1" --version "$2" \
    --model "Korvel Hub 16" --generic 0x4100 0x4200 --firmware-size 16384
done
for s in "${serials[@]}"; do
  printf 'device %s Korvel Hub 16\n' "$s"
done >"$work/catalogue/catalogue.txt"

python3 tools/update_server.py --catalogue "$work/catalogue" --port 0 --port-file "$work/port" \
  --lifetime 300 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the reference server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")/cgi/u"
echo "Reference update server at $url; four modules on one emulated USB bus"

"$module" --serial "${serials[0]}" --build 1001 --version 2.9.4 --new-firmware 1002:2.10.1 \
  --heartbeat 0 --also "${serials[1]}" --also "${serials[2]}" --also "${serials[3]}:1002:2.10.1" \
  --usb -- "$0" --on-bus "$url" "$work/store"
