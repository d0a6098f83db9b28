#!/usr/bin/env bash
# Fails when a function in app/, updater/ or recovery/ (every *.cpp below them) has more than 60
# lines or a complexity above 14 (pmccabe's McCabe number, every case of a switch counted), and
# prints each such function: "file(line): name: N lines, complexity C".
set -euo pipefail
cd "$(dirname "$0")/.."
most_lines=60
most_complexity=14
mapfile -t files < <(find app updater recovery -name '*.cpp' | sort)
# pmccabe loses its place after a member function declared `override` or `final` (it reports
# "too many }'s" and skips what follows), so it reads copies without those words, line for line
# the same; anything it still cannot parse fails the check rather than going unmeasured.
copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
for f in "${files[@]}"; do
  mkdir -p "$copies/$(dirname "$f")"
  sed -E 's/\b(override|final)\b//g' "$f" >"$copies/$f"
done
# pmccabe's columns: modified complexity, complexity, statements, first line, lines, place: name.
measured=$(cd "$copies" && pmccabe "${files[@]}" 2>"$copies/.errors")
if [ -s "$copies/.errors" ]; then
  echo "pmccabe could not parse:" >&2
  cat "$copies/.errors" >&2
  exit 1
fi
offenders=$(awk -F'\t' -v lines="$most_lines" -v cc="$most_complexity" '
  $2 > cc || $5 > lines { printf "%s: %d lines, complexity %d\n", $6, $5, $2 }' <<<"$measured")
if [ -n "$offenders" ]; then
  echo "Functions over $most_lines lines or complexity $most_complexity:" >&2
  echo "$offenders" >&2
  exit 1
fi
