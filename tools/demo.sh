#!/usr/bin/env bash
# The main job, end to end on this machine and without hardware: the reference update server
# runs on loopback with a small catalogue, and a virtual module sits on an emulated USB bus (the
# real USB library underneath, through umockdev). The updater discovers the module (-D), lists
# the builds the server offers for it (-B), downloads the latest one and puts it into the module
# (-G -U, with its progress, ending with the module's own word that it runs the new build), and
# discovers it again, now running the new build and version.
# The server and the module stop at the end, whatever happened. The second act
# (tools/demo_recovery.sh) brings a module whose firmware no longer runs back through its boot
# loader; the third (tools/demo_fleet.sh) updates four modules with one command.
set -euo pipefail
cd "$(dirname "$0")/.."

serial=0000ABCD
updater=./build/Updater
module=./build/tools/virtual_module/korvel-virtual-module

# The steps, run by the virtual module on its bus: tools/demo.sh --on-bus URL STORE
if [ "${1:-}" = "--on-bus" ]; then
  url="$2" store="$3"
  run() {
    echo
    echo "\$ Updater $*"
    "$updater" "$@" -u "$url" -i "$store"
  }
  run -D
  run -B -d "$serial"
  run -G -U -d "$serial" # ends once the module is back and reports the new build
  run -D
  exit 0
fi

work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Two builds of generic firmware for the model the virtual module is (13, "Korvel Hub 16"); the
# server offers both and names the newer one as the latest.
mkdir -p "$work/catalogue"
for b in "1001 2.9.4" "1002 2.10.1"; do
  set -- $b
  python3 tools/birdwriter.py image "$work/catalogue/hub-$1.bird" --build "$1" --version "$2" \
    --model "Korvel Hub 16" --generic 0x4100 0x4200 --firmware-size 65536
done
printf 'device %s Korvel Hub 16\nfeatures %s usb-power-control port-mapping\n' "$serial" "$serial" \
  >"$work/catalogue/catalogue.txt"

python3 tools/update_server.py --catalogue "$work/catalogue" --port 0 --port-file "$work/port" \
  --lifetime 300 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the reference server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")/cgi/u"
echo "Reference update server at $url, store in $work/store"

# The module runs build 1001 (2.9.4) and reports the build it is given once it is updated.
"$module" --serial "$serial" --build 1001 --version 2.9.4 --new-firmware 1002:2.10.1 \
  --usb -- "$0" --on-bus "$url" "$work/store"

echo
echo "Store after the run:"
(cd "$work/store" && find . -type f | sort | sed 's/^/  /')
echo "Attributes of the module:"
sed 's/^/  /' "$work/store/updater/$serial/.settings"

# Second act: a module whose firmware no longer runs, brought back through its boot loader.
echo
echo "Second act: a bricked module brought back with -U -t RECOVER (tools/demo_recovery.sh)"
tools/demo_recovery.sh

# Third act: four modules updated with one command.
echo
echo "Third act: four modules updated side by side with one command (tools/demo_fleet.sh)"
tools/demo_fleet.sh
