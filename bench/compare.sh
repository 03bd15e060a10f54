#!/usr/bin/env bash
# Times whole ferry commands against the tools a user would compare them with, side by side in one run,
# and prints each ratio (medians of hyperfine runs) and ferry's peak memory.
#   bench/compare.sh [WORKDIR]      (default: a fresh folder under /tmp; needs about 5 GiB)
# Targets: 1 GiB encrypt and decrypt each <= 1.0x cp, decrypt <= 0.5x openssl enc -d, peak memory
# <= 64 MiB; decrypting 10,000 files of 4 KiB <= 2.5x cp -r; ls -r --json of them <= 2x reading 2048
# bytes of each.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v hyperfine >/dev/null || bash scripts/setup
[ -x build/bin/ferry ] || bash scripts/build >/dev/null
ferry="$PWD/build/bin/ferry"
work="${1:-$(mktemp -d /tmp/ferry-compare.XXXXXX)}"
mkdir -p "$work"
export FERRY_PASSWORD='Bench-Passw0rd'
export FERRY_REGISTRY_DIR="$work/settings"
runs=${RUNS:-5}

median() { # hyperfine JSON -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }
time_cmd() { # name, prepare, command -> median seconds
  hyperfine --runs "$runs" --warmup 1 --prepare "$2" --export-json "$work/$1.json" "$3" >/dev/null
  median "$work/$1.json"
}
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

echo "work folder: $work"
echo
echo "== 1 GiB random file"
head -c $((1024*1024*1024)) /dev/urandom > "$work/big.bin"
mkdir -p "$work/enc" "$work/dec"
"$ferry" encrypt -q -o "$work/enc" "$work/big.bin"
t_cp=$(time_cmd cp "rm -f $work/copy.bin; sync" "cp $work/big.bin $work/copy.bin")
# ferry makes its outputs durable before it names them; cp followed by sync is the like-for-like peer.
t_cps=$(time_cmd cps "rm -f $work/copy.bin; sync" "sh -c 'cp $work/big.bin $work/copy.bin && sync'")
t_enc=$(time_cmd enc "rm -f $work/enc/big.bin.xml; sync" "$ferry encrypt -q -o $work/enc $work/big.bin")
t_dec=$(time_cmd dec "rm -f $work/dec/big.bin; sync" "$ferry decrypt -q -o $work/dec $work/enc/big.bin.xml")
t_ossl_enc=$(time_cmd ossl_enc "rm -f $work/ossl.enc; sync" \
  "openssl enc -aes-256-cbc -pbkdf2 -pass env:FERRY_PASSWORD -in $work/big.bin -out $work/ossl.enc")
t_ossl_dec=$(time_cmd ossl_dec "rm -f $work/ossl.dec; sync" \
  "openssl enc -d -aes-256-cbc -pbkdf2 -pass env:FERRY_PASSWORD -in $work/ossl.enc -out $work/ossl.dec")
rm -f "$work/enc/big.bin.xml" "$work/dec/big.bin"
m_enc=$(peak_kib "$ferry" encrypt -q -o "$work/enc" "$work/big.bin")
m_dec=$(peak_kib "$ferry" decrypt -q -o "$work/dec" "$work/enc/big.bin.xml")
cmp "$work/big.bin" "$work/dec/big.bin"
printf '  cp                 %.3f s   cp + sync %.3f s\n' "$t_cp" "$t_cps"
printf '  ferry encrypt -o   %.3f s   ratio to cp %s (target <= 1.0), to cp + sync %s; to openssl enc %s\n' \
  "$t_enc" "$(ratio "$t_enc" "$t_cp")" "$(ratio "$t_enc" "$t_cps")" "$(ratio "$t_enc" "$t_ossl_enc")"
printf '  ferry decrypt      %.3f s   ratio to cp %s (target <= 1.0), to cp + sync %s; to openssl enc -d %s (target <= 0.5)\n' \
  "$t_dec" "$(ratio "$t_dec" "$t_cp")" "$(ratio "$t_dec" "$t_cps")" "$(ratio "$t_dec" "$t_ossl_dec")"
printf '  openssl enc        %.3f s   openssl enc -d %.3f s\n' "$t_ossl_enc" "$t_ossl_dec"
echo "  peak memory: encrypt $((m_enc/1024)) MiB, decrypt $((m_dec/1024)) MiB (target <= 64 MiB)"
rm -f "$work/big.bin" "$work/copy.bin" "$work/ossl.enc" "$work/ossl.dec" "$work/enc/big.bin.xml" "$work/dec/big.bin"

echo
echo "== 10,000 files of 4 KiB in nested folders"
python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(10000):
    d = os.path.join(root, f"d{i % 10}", f"e{(i // 10) % 100}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}.dat"), "wb") as f:
        f.write(os.urandom(4096))
PY
"$ferry" encrypt -q -o "$work/etree" "$work/tree"
t_cpr=$(time_cmd cpr "rm -rf $work/tree-copy; sync" "cp -r $work/tree $work/tree-copy")
t_cprs=$(time_cmd cprs "rm -rf $work/tree-copy; sync" "sh -c 'cp -r $work/tree $work/tree-copy && sync'")
t_dtree=$(time_cmd dtree "rm -rf $work/dtree; sync" "$ferry decrypt -q -o $work/dtree $work/etree/tree")
t_head=$(time_cmd head "true" "sh -c 'find $work/etree -type f -print0 | xargs -0 head -q -c 2048 >/dev/null'")
t_ls=$(time_cmd ls "true" "sh -c '$ferry ls -r --json $work/etree >/dev/null'")
diff -r "$work/tree" "$work/dtree/tree" >/dev/null
printf '  cp -r              %.3f s   cp -r + sync %.3f s\n' "$t_cpr" "$t_cprs"
printf '  ferry decrypt      %.3f s   ratio to cp -r %s (target <= 2.5), to cp -r + sync %s\n' "$t_dtree" \
  "$(ratio "$t_dtree" "$t_cpr")" "$(ratio "$t_dtree" "$t_cprs")"
printf '  head -c 2048 each  %.3f s\n' "$t_head"
printf '  ferry ls -r --json %.3f s   ratio %s (target <= 2)\n' "$t_ls" "$(ratio "$t_ls" "$t_head")"
rm -rf "$work"
