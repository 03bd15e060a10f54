#!/usr/bin/env bash
# A 1 GiB file decrypted through Ferrywin's decryption workflow and file work (ferrywin_decrypt: the
# "&Decrypt to location..." command with scripted answers) against `ferry decrypt` of the same file, side
# by side in one hyperfine run. Prints the medians and the ratio.
#   bench/ferrywin_decrypt.sh [WORKDIR]      (default: a fresh folder under /tmp; needs about 3 GiB)
# Target: ratio <= 1.2.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v hyperfine >/dev/null || bash scripts/setup
[ -x build/bin/ferry ] && [ -x build/bin/ferrywin_decrypt ] || bash scripts/build >/dev/null
ferry="$PWD/build/bin/ferry"
ferrywin="$PWD/build/bin/ferrywin_decrypt"
work="${1:-$(mktemp -d /tmp/ferrywin-decrypt.XXXXXX)}"
mkdir -p "$work/drive" "$work/win" "$work/cli" "$work/run"
chmod 700 "$work/run"
trap 'rm -rf "$work"' EXIT
export FERRY_PASSWORD='Bench-Passw0rd'
export FERRY_REGISTRY_DIR="$work/settings" XDG_RUNTIME_DIR="$work/run"
runs=${RUNS:-3}

head -c $((1024*1024*1024)) /dev/urandom > "$work/big.bin"
"$ferry" encrypt -q -o "$work/drive" "$work/big.bin"
# Both outputs are checked once before timing.
"$ferrywin" "$work/drive" "$work/drive/big.bin.xml" "$work/win"
"$ferry" decrypt -q -o "$work/cli" "$work/drive/big.bin.xml"
cmp "$work/big.bin" "$work/win/big.bin"
cmp "$work/big.bin" "$work/cli/big.bin"
rm -f "$work/big.bin"

hyperfine --runs "$runs" --warmup 1 --style basic --export-json "$work/times.json" \
  --prepare "rm -f $work/win/big.bin $work/cli/big.bin; sync" \
  -n ferrywin "$ferrywin $work/drive $work/drive/big.bin.xml $work/win" \
  -n ferry "$ferry decrypt -q -o $work/cli $work/drive/big.bin.xml" 2>/dev/null | grep -v "^$" || true
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
w, c = r["ferrywin"]["median"], r["ferry"]["median"]
print(f"1 GiB decrypt, medians: Ferrywin's workflow {w:.3f} s, ferry decrypt {c:.3f} s; "
      f"ratio {w/c:.2f} (target <= 1.2)")
PY
