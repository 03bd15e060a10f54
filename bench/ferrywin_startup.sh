#!/usr/bin/env bash
# Whole-program timing of the explorer window on the offscreen platform: from start to the window shown
# with its first folder listed and every "Encrypted" cell, type and icon in place (--quit-after-shown).
# Two drives: a small one (the demo's size) and one whose root holds 10,000 entries, half encrypted.
# Prints hyperfine's medians and the ratio of the two.
#   bench/ferrywin_startup.sh [build-dir]    (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
ferrywin="$PWD/$build/bin/ferrywin"
[ -x "$ferrywin" ] || { echo "build ferrywin first (scripts/build)" >&2; exit 1; }
golden="$PWD/tests/data/container/windows_golden.bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/small/Reports" "$work/big" "$work/run"
chmod 700 "$work/run"
for t in pdf docx jpg; do cp "$golden" "$work/small/Reports/report.$t.xml"; done
printf 'hello\n' > "$work/small/README.txt"
types=(pdf docx jpg txt xlsx mp3 png zip)
for i in $(seq 0 4999); do
  t=${types[$((i % 8))]}
  cp "$golden" "$work/big/report $i.$t.xml"
  printf 'plain %s\n' "$i" > "$work/big/notes $i.$t"
done

export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/run" FERRY_REGISTRY_DIR="$work/settings"
hyperfine --warmup 2 --runs 15 --style basic --export-json "$work/times.json" \
  -n small "$ferrywin --bind-folder $work/small --quit-after-shown" \
  -n "10000 entries" "$ferrywin --bind-folder $work/big --quit-after-shown" 2>/dev/null |
  grep -v "^$" || true
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
s, b = r["small"]["median"], r["10000 entries"]["median"]
print(f"median start to window filled: small drive {s*1000:.0f} ms (target 500 ms), "
      f"10,000 entries {b*1000:.0f} ms (target 1000 ms); ratio {b/s:.2f}")
PY
