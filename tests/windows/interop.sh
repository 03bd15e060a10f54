#!/usr/bin/env bash
# Files written by ferry.exe (under Wine) open with the Linux ferry, and the other way round, byte for byte:
# a folder with a small, a multi-chunk and a non-ASCII-named file, encrypted to a destination
# and in place, listed, verified and decrypted by the other build.
#   tests/windows/interop.sh LINUX_FERRY WINDOWS_FERRY_EXE
# Runs in the Wine prefix of the environment (scripts/test-windows makes one).
set -euo pipefail
linux=$(realpath "$1")
windows=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ferry-interop.XXXXXX")
trap 'rm -rf "$work"' EXIT
export FERRY_PASSWORD='Interop-Passw0rd-7' FERRY_REGISTRY_DIR="$work/settings"
win() { wine "$windows" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
fail() { echo "interop: $*" >&2; exit 1; }

mkdir -p "$work/plain/sub"
head -c 3000001 /dev/urandom > "$work/plain/big.bin"
printf 'hello\n' > "$work/plain/small.txt"
printf 'ünïcödé\n' > "$work/plain/sub/Bericht für Ämter.txt"

cd "$work"
# Windows writes, Linux reads.
win encrypt -q -o encW plain || fail "ferry.exe encrypt failed"
"$linux" verify -q encW/plain || fail "Linux ferry cannot verify what ferry.exe wrote"
"$linux" decrypt -q -o decL encW/plain || fail "Linux ferry cannot decrypt what ferry.exe wrote"
diff -r plain decL/plain || fail "Linux ferry's decryption of ferry.exe's files differs"

# Linux writes, Windows reads.
"$linux" encrypt -q -o encL plain
win ls -r encL > listing.txt || fail "ferry.exe cannot list what Linux ferry wrote"
grep -q 'big.bin.xml' listing.txt || fail "ferry.exe's listing misses a file: $(cat listing.txt)"
win verify -q encL/plain >/dev/null || fail "ferry.exe cannot verify what Linux ferry wrote"
win decrypt -q -o decW encL/plain >/dev/null || fail "ferry.exe cannot decrypt what Linux ferry wrote"
diff -r plain decW/plain || fail "ferry.exe's decryption of Linux ferry's files differs"

# In place on Windows: the plaintext is replaced by the encrypted file, which Linux decrypts.
cp -r plain inplace
win encrypt -q --in-place inplace >/dev/null || fail "ferry.exe encrypt --in-place failed"
[ ! -e inplace/small.txt ] && [ -e inplace/small.txt.xml ] || fail "in-place encryption left $(ls inplace)"
"$linux" decrypt -q -o decI inplace || fail "Linux ferry cannot decrypt ferry.exe's in-place files"
diff -r plain decI/inplace || fail "in-place round trip differs"
echo "interop: ferry.exe and the Linux ferry read each other's files"
