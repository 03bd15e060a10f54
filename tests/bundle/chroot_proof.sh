#!/usr/bin/env bash
# Proof that the bundle runs on a computer with none of Ferry's libraries: a minimal Debian made with
# debootstrap (no Qt, no OpenSSL, no pugixml; only what every desktop has: the C and C++ runtimes, the
# X11 client libraries, fontconfig with one font), entered with chroot, where
#   1. the bundle's ferry prepares a drive folder from the bundle (ferry drive prepare --with-mac),
#   2. ferrywin and ferrymac start from that drive on the offscreen platform, bind to its folder and
#      show their windows (screenshots in build/proof/),
#   3. the bundle's ferry decrypts a file encrypted on the build machine.
#
#   tests/bundle/chroot_proof.sh [--budget SECONDS]
#
# Exit status: 0 proven, 1 failed, 77 skipped (said why: not root, no chroot, no debootstrap, no
# network for the first debootstrap, or the budget ran out while building the bundle or the system).
# The budget bounds the preparation (Release build, bundle, debootstrap); each program run inside the
# system has its own time limit and fails the proof when it hangs. The minimal system is cached in
# ${FERRY_CACHE_DIR:-~/.cache/ferry}, so later runs take about a minute.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

budget=1800
while [ $# -gt 0 ]; do
  case "$1" in
    --budget) budget=$2; shift 2 ;;
    *) echo "chroot_proof: unknown option $1" >&2; exit 2 ;;
  esac
done

start=$SECONDS
skip() { echo "chroot proof: SKIPPED: $*" >&2; exit 77; }
left() { echo $((budget - (SECONDS - start))); }
phase() { echo "chroot proof: $* ($((SECONDS - start)) s)"; }

[ "$(id -u)" = 0 ] || skip "chroot needs root (run as root to prove the bundle on a bare system)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup installs it)"
command -v chroot >/dev/null || skip "no chroot command"

# 1. The bundle (a Release build of the three programs).
phase "building the bundle"
if ! timeout "$(left)" bash scripts/package > build-package.log 2>&1; then
  status=$?
  [ "$status" = 124 ] && skip "the time budget of $budget s ran out while building the bundle"
  cat build-package.log >&2
  echo "chroot proof: FAILED: scripts/package" >&2
  exit 1
fi
tail -1 build-package.log
rm -f build-package.log
bundle=$repo/build/bundle

# 2. The minimal system, cached. Built under a temporary name so a broken run is never reused.
include=libx11-6,libxkbcommon0,libfontconfig1,fonts-dejavu-core
cache=${FERRY_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ferry}
root=$cache/bookworm-minbase
mirror=${FERRY_DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [ "$(cat "$root/.ferry-include" 2>/dev/null)" != "$include" ]; then
  phase "making a minimal Debian 12 in $root (once)"
  rm -rf "$root" "$root.new"
  mkdir -p "$cache"
  if ! timeout "$(left)" debootstrap --variant=minbase --include="$include" bookworm "$root.new" "$mirror" \
       > "$cache/debootstrap.log" 2>&1; then
    status=$?
    rm -rf "$root.new"
    [ "$status" = 124 ] && skip "the time budget of $budget s ran out while making the minimal system"
    skip "debootstrap could not make the minimal system (no network?): see $cache/debootstrap.log"
  fi
  echo "$include" > "$root.new/.ferry-include"
  mv "$root.new" "$root"
fi
chroot "$root" /bin/true 2>/dev/null || skip "chroot is not allowed here"

# None of the libraries the bundle carries may be in the system.
found=$(find "$root/usr/lib" "$root/usr/local/lib" \( -name 'libQt6*' -o -name 'libcrypto.so*' -o -name 'libssl.so*' \
         -o -name 'libpugixml*' -o -name 'libicu*' \) 2>/dev/null | head -5)
if [ -n "$found" ]; then
  echo "chroot proof: FAILED: the minimal system is not bare: $found" >&2
  exit 1
fi

work=$root/proof
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  umount "$root/dev" 2>/dev/null || true
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/out" "$work/drive"
mount -t proc proc "$root/proc" || skip "cannot mount /proc in the minimal system"
mount --bind /dev "$root/dev" || skip "cannot mount /dev in the minimal system"
# The programs find the drive of a folder in the mount table, which inside the chroot lists only what is
# mounted below its root: the proof folder is made a mount of its own.
mount --bind "$work" "$work" || skip "cannot bind-mount the proof folder"
cp -a "$bundle" "$work/bundle"

# A file encrypted on the build machine, with the build's own ferry.
printf 'Quarterly figures\nRevenue: 1,234,567\n' > "$work/q4.txt"
printf 'Proof-Passw0rd\n' > "$work/pw"
"$repo/build/bin/ferry" encrypt -q --password-file "$work/pw" -o "$work/drive" "$work/q4.txt" \
  || { echo "chroot proof: FAILED: ferry encrypt on the build machine" >&2; exit 1; }

# Runs a command in the minimal system with a clean environment and a time limit.
inside() {
  timeout 120 chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 \
    QT_QPA_PLATFORM=offscreen "$@"
}
failed=0
check() { # description, command...
  local what=$1; shift
  local t=$SECONDS
  if "$@" > "$work/out/log" 2>&1; then
    echo "  ok    $what ($((SECONDS - t)) s)"
  else
    echo "  FAIL  $what (status $?):" >&2
    sed 's/^/        /' "$work/out/log" >&2
    failed=1
  fi
}

phase "running the bundle in the minimal system"
check "ferry (from the bundle) prepares the drive folder" \
  inside /proof/bundle/ferry drive prepare --any-folder --with-mac --bundle /proof/bundle /proof/drive
check "ferrywin starts, binds to the drive folder and shows its window" \
  inside /proof/drive/ferrywin --bind-folder /proof/drive --screenshot /proof/out/ferrywin.png
check "ferrymac starts, binds to the drive folder and shows its window and sheets" \
  inside /proof/drive/Ferrymac/Ferrymac.dmg/ferrymac --bind-folder /proof/drive --screenshots /proof/out/ferrymac
check "ferry (from the drive) decrypts a file encrypted on the build machine" \
  inside /proof/drive/ferry decrypt -q --password-file /proof/pw -o /proof/out/decrypted /proof/drive/q4.txt.xml
check "the decrypted file equals the original" cmp "$work/q4.txt" "$work/out/decrypted/q4.txt"
check "the window pictures were written" test -s "$work/out/ferrywin.png" -a -s "$work/out/ferrymac/ferrymac-main.png"

proof=$repo/build/proof
rm -rf "$proof"
mkdir -p "$proof"
cp -a "$work/out/." "$proof/" 2>/dev/null || true
rm -f "$proof/log"
if [ "$failed" != 0 ]; then
  echo "chroot proof: FAILED ($((SECONDS - start)) s)" >&2
  exit 1
fi
phase "proven: the bundle runs without Qt, OpenSSL or pugixml installed; pictures in $proof"
