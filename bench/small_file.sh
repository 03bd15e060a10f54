#!/usr/bin/env bash
# One small job, whole commands side by side in one hyperfine run: decrypting a 1-byte file with
# `ferry decrypt` against `age -d` (an X25519 identity: no passphrase stretching) and
# `openssl enc -d -pbkdf2` (10,000 iterations) on the same byte, and `ferry --version` (the program's
# start alone). Every ferry command pays the crypto module's start-up self test; this shows what is left.
#   bench/small_file.sh [build-dir] [work-dir]    (defaults: build, a fresh folder under /dev/shm or /tmp)
# Targets: ferry decrypt <= 10 ms and <= 3.5x age -d.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
ferry="$PWD/$build/bin/ferry"
[ -x "$ferry" ] || { echo "build ferry first (scripts/build)" >&2; exit 1; }
command -v hyperfine >/dev/null && command -v age >/dev/null || bash scripts/setup
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work="${2:-$(mktemp -d "$base/ferry-small.XXXXXX")}"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/enc" "$work/out"
cd "$work"
export FERRY_PASSWORD='Bench-Passw0rd' FERRY_REGISTRY_DIR="$work/settings"
printf 'x' > one.bin
"$ferry" encrypt -q -o enc one.bin
age-keygen -o key.txt 2>/dev/null
age -r "$(age-keygen -y key.txt)" -o one.age one.bin
openssl enc -aes-256-cbc -pbkdf2 -iter 10000 -pass env:FERRY_PASSWORD -in one.bin -out one.ossl

hyperfine -N --warmup 5 --runs "${RUNS:-40}" --style basic --export-json times.json \
  --prepare 'rm -f out/one.bin' -n "ferry decrypt" "$ferry decrypt -q -o out enc/one.bin.xml" \
  --prepare 'rm -f age.out' -n "age -d" "age -d -i key.txt -o age.out one.age" \
  --prepare 'rm -f ossl.out' -n "openssl enc -d" \
  "openssl enc -d -aes-256-cbc -pbkdf2 -iter 10000 -pass env:FERRY_PASSWORD -in one.ossl -out ossl.out" \
  --prepare 'true' -n "ferry --version" "$ferry --version" >/dev/null
cmp one.bin out/one.bin
python3 - times.json <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
m = {k: v["median"] * 1000 for k, v in r.items()}
for k in r:
    print(f"  {k:16} median {m[k]:6.1f} ms   (user {r[k]['user']*1000:5.1f} ms, system {r[k]['system']*1000:5.1f} ms)")
d = m["ferry decrypt"]
print(f"  ferry decrypt / age -d {d / m['age -d']:.2f} (target <= 3.5), / openssl enc -d {d / m['openssl enc -d']:.2f};"
      f" {d:.1f} ms (target <= 10 ms)")
PY
