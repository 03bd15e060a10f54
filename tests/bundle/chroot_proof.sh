#!/usr/bin/env bash
# Proof that the bundle runs on a computer with none of Ferry's libraries: a minimal Debian made with
# debootstrap (no Qt, no OpenSSL, no pugixml, no xcb extension libraries; only what every desktop has:
# the C and C++ runtimes, libX11 with libxcb, libxkbcommon, fontconfig with one font), entered with
# chroot, where
#   1. the bundle's ferry prepares a drive from the bundle (ferry drive prepare --with-mac): a FAT image
#      mounted as desktops mount FAT sticks, so that none of its files can be executed,
#   2. ferrywin and ferrymac, started as Ferry-README.txt tells a person (sh ferrywin.sh), show their
#      windows on a real X server (Xvfb) and on a Wayland compositor (weston, headless) where it runs,
#      and end cleanly when asked to; each window is captured from the display (build/proof/*-x11.png,
#      *-wayland.png) with the time from start to its first frame on the display,
#   3. both also render their windows on the offscreen platform (build/proof/ferrywin.png, ferrymac/),
#   4. the drive's ferry decrypts a file encrypted on the build machine.
#
#   tests/bundle/chroot_proof.sh [--budget SECONDS]
#
# Exit status: 0 proven, 1 failed, 77 skipped (said why: not root, no chroot, no debootstrap, no
# network for the first debootstrap, or the budget ran out while building the bundle or the system).
# The budget bounds the preparation (Release build, bundle, debootstrap); each program run inside the
# system has its own time limit and fails the proof when it hangs. The minimal system is cached in
# ${FERRY_CACHE_DIR:-~/.cache/ferry}, so later runs take about a minute.
#
# Mounts: the proof runs in a mount namespace of its own, so that its mounts (/proc of the minimal
# system, the FAT image) vanish with it however it ends, a SIGKILL too; the system's /dev is never
# bound in (the few device nodes the programs need are made); and no folder is removed while anything
# is mounted below it.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
repo=$PWD

budget=1800
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --budget) budget=$2; shift 2 ;;
    *) echo "chroot_proof: unknown option $1" >&2; exit 2 ;;
  esac
done

start=$SECONDS
skip() { echo "chroot proof: SKIPPED: $*" >&2; exit 77; }
fail() { echo "chroot proof: FAILED: $*" >&2; exit 1; }
left() { echo $((budget - (SECONDS - start))); }
phase() { echo "chroot proof: $* ($((SECONDS - start)) s)"; }

[ "$(id -u)" = 0 ] || skip "chroot needs root (run as root to prove the bundle on a bare system)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup installs it)"
command -v chroot >/dev/null || skip "no chroot command"

# A private mount namespace: nothing mounted from here on is seen outside, or outlives the proof.
if [ -z "${FERRY_PROOF_NAMESPACE:-}" ]; then
  if unshare --mount --propagation private true 2>/dev/null; then
    exec env FERRY_PROOF_NAMESPACE=private unshare --mount --propagation private bash "$self" "${args[@]}"
  fi
  echo "chroot proof: no mount namespace here; mounts are undone and checked on the way out"
fi

# The mount points at or below a folder, deepest first (from the mount table, its escapes undone).
mountsBelow() {
  local dir
  dir=$(realpath -m "$1")
  awk -v dir="$dir" '{
      p = $5
      while (match(p, /\\[0-7][0-7][0-7]/)) {
        c = sprintf("%c", substr(p, RSTART + 1, 1) * 64 + substr(p, RSTART + 2, 1) * 8 + substr(p, RSTART + 3, 1))
        p = substr(p, 1, RSTART - 1) c substr(p, RSTART + 4)
      }
      if (p == dir || index(p, dir "/") == 1) print length(p) "\t" p
    }' /proc/self/mountinfo | sort -rn | cut -f2-
}
# Unmounts everything at or below a folder; false when something stays mounted.
unmountBelow() {
  local m
  while IFS= read -r m; do
    umount "$m" 2>/dev/null || true
  done < <(mountsBelow "$1")
  [ -z "$(mountsBelow "$1")" ]
}
# Removes a folder tree, never one with a mount below it (rm would empty what is mounted there).
removeTree() {
  [ -e "$1" ] || return 0
  if ! unmountBelow "$1"; then
    echo "chroot proof: $1 is not removed: still mounted below it:" >&2
    mountsBelow "$1" | sed 's/^/  /' >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# 1. The bundle (a Release build of the three programs).
phase "building the bundle"
if ! timeout "$(left)" bash scripts/package > build-package.log 2>&1; then
  status=$?
  [ "$status" = 124 ] && skip "the time budget of $budget s ran out while building the bundle"
  cat build-package.log >&2
  fail "scripts/package"
fi
grep -E '^package: |in all' build-package.log
rm -f build-package.log
bundle=$repo/build/bundle

# 2. The minimal system, cached. Built under a temporary name so a broken run is never reused.
include=libx11-6,libxkbcommon0,libfontconfig1,fonts-dejavu-core
cache=${FERRY_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ferry}
root=$cache/bookworm-minbase
mirror=${FERRY_DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [ "$(cat "$root/.ferry-include" 2>/dev/null)" != "$include" ]; then
  phase "making a minimal Debian 12 in $root (once)"
  removeTree "$root" || fail "cannot remove the old minimal system"
  removeTree "$root.new" || fail "cannot remove a broken minimal system"
  mkdir -p "$cache"
  if ! timeout "$(left)" debootstrap --variant=minbase --include="$include" bookworm "$root.new" "$mirror" \
       > "$cache/debootstrap.log" 2>&1; then
    status=$?
    removeTree "$root.new" || true
    [ "$status" = 124 ] && skip "the time budget of $budget s ran out while making the minimal system"
    skip "debootstrap could not make the minimal system (no network?): see $cache/debootstrap.log"
  fi
  echo "$include" > "$root.new/.ferry-include"
  mv "$root.new" "$root"
fi
chroot "$root" /bin/true 2>/dev/null || skip "chroot is not allowed here"

# None of the libraries the bundle carries may be in the system.
found=$(find "$root/usr/lib" "$root/usr/local/lib" \( -name 'libQt6*' -o -name 'libcrypto.so*' -o -name 'libssl.so*' \
         -o -name 'libpugixml*' -o -name 'libicu*' -o -name 'libxcb-*' -o -name 'libxkbcommon-x11*' \
         -o -name 'libwayland-client*' -o -name 'libSM.so*' \) 2>/dev/null | head -5)
[ -z "$found" ] || fail "the minimal system is not bare: $found"

# The device nodes the programs open, made in the system's own /dev (never the computer's /dev bound in).
for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
  set -- $node
  if [ ! -c "$root/dev/$1" ]; then
    rm -f "$root/dev/$1"
    mknod -m 0666 "$root/dev/$1" "$2" "$3" "$4" || fail "cannot make the device node /dev/$1 in the minimal system"
  fi
done
mkdir -p "$root/dev/shm" && chmod 1777 "$root/dev/shm"

work=$root/proof
servers=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  removeTree "$work" || true
  umount "$root/proc" 2>/dev/null || true
}
trap cleanup EXIT
removeTree "$work" || fail "a mount below $work stays; nothing was removed"
mkdir -p "$work/out" "$work/drive" "$work/run"
chmod 0700 "$work/run"
mountsBelow "$root/proc" | grep -q . || mount -t proc proc "$root/proc" || skip "cannot mount /proc in the minimal system"
cp -a "$bundle" "$work/bundle"

# The drive: a FAT image mounted as desktops mount FAT sticks (udisks: showexec, so that only .exe, .com
# and .bat files can be executed). Where loop devices cannot be had, a folder of its own whose files lose
# their execute bits after the preparation.
drive=fat
truncate -s 160M "$work/stick.img"
if ! { mkfs.vfat -F 32 -n FERRYSTICK "$work/stick.img" >/dev/null 2>&1 &&
       mount -o loop,showexec,uid=0,gid=0,utf8=1,shortname=mixed,flush "$work/stick.img" "$work/drive" 2>/dev/null; }; then
  drive=folder
  rm -f "$work/stick.img"
  # The programs find the drive of a folder in the mount table, which inside the chroot lists only what
  # is mounted below its root: the drive folder is made a mount of its own.
  mount --bind "$work/drive" "$work/drive" || skip "cannot bind-mount the drive folder"
  echo "chroot proof: a FAT image cannot be mounted here (no loop device or no FAT in this kernel); the drive is a folder whose files lose their execute bits"
fi

# A file encrypted on the build machine, with the build's own ferry.
printf 'Quarterly figures\nRevenue: 1,234,567\n' > "$work/q4.txt"
printf 'Proof-Passw0rd\n' > "$work/pw"
"$repo/build/bin/ferry" encrypt -q --password-file "$work/pw" -o "$work/drive" "$work/q4.txt" \
  || fail "ferry encrypt on the build machine"

# Runs a command in the minimal system with a clean environment (plus the given variables) and a time limit.
inside() { # [NAME=VALUE...] command...
  timeout 120 chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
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
noExecuteBits() {
  local f
  for f in ferrywin ferry Ferrymac/Ferrymac.dmg/ferrymac ferrywin.sh ferrymac.sh ferry.sh; do
    [ -e "$work/drive/$f" ] || { echo "$f is missing"; return 1; }
    [ ! -x "$work/drive/$f" ] || { echo "$f can be executed"; return 1; }
  done
}

# Every program, library and plugin on the drive finds all it needs: on the drive, or among what the
# bundle leaves to the computer (which the minimal system has).
allFound() {
  local f out bad=0
  while IFS= read -r f; do
    out=$(inside ldd "/proof/drive/$f" 2>&1) || true
    if grep -q "not found" <<<"$out"; then
      echo "$f:"; grep "not found" <<<"$out"
      bad=1
    fi
  done < <(cd "$work/drive" && find . -type f \( -name '*.so' -o -name '*.so.*' -o -name ferrywin -o -name ferrymac \
             -o -name ferry \) -printf '%P\n')
  return $bad
}

phase "running the bundle in the minimal system"
check "ferry (from the bundle) prepares the drive ($drive)" \
  inside /proof/bundle/ferry drive prepare --any-folder --with-mac --bundle /proof/bundle /proof/drive
[ "$drive" = folder ] && find "$work/drive" -type f -exec chmod a-x {} +
check "no file on the drive can be executed" noExecuteBits
check "every program, library and plugin on the drive finds the libraries it needs" allFound
check "ferrywin (sh ferrywin.sh) renders its window offscreen" \
  inside QT_QPA_PLATFORM=offscreen sh /proof/drive/ferrywin.sh --bind-folder /proof/drive --screenshot /proof/out/ferrywin.png
check "ferrymac (sh ferrymac.sh) renders its window and sheets offscreen" \
  inside QT_QPA_PLATFORM=offscreen sh /proof/drive/ferrymac.sh --bind-folder /proof/drive --screenshots /proof/out/ferrymac
check "ferry (sh ferry.sh) decrypts a file encrypted on the build machine" \
  inside sh /proof/drive/ferry.sh decrypt -q --password-file /proof/pw -o /proof/out/decrypted /proof/drive/q4.txt.xml
check "the decrypted file equals the original" cmp "$work/q4.txt" "$work/out/decrypted/q4.txt"
check "the offscreen pictures were written" test -s "$work/out/ferrywin.png" -a -s "$work/out/ferrymac/ferrymac-main.png"

# Shows one program's window on a display and captures it from there: started the way a person starts
# it, it must put a window on the display within 60 s, and end with status 0 when asked to (SIGTERM, as
# a desktop's log-out asks). `grab FILE` captures the display; the first capture that differs from the
# empty display marks the window's first frame.
showWindow() { # name, picture, variables and command...
  local name=$1 picture=$2; shift 2
  "$grab" "$work/out/empty" || { echo "cannot capture the empty display"; return 1; }
  local t0 shown="" pid
  t0=$(date +%s.%N)
  # Started directly in the background, so that the signal below reaches timeout, which hands it on to
  # the program (chroot, env, sh and the loader each replace themselves with the next).
  timeout 120 chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 "$@" \
    > "$work/out/$name.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || { echo "$name ended before showing a window:"; cat "$work/out/$name.log"; return 1; }
    if "$grab" "$work/out/now" && ! cmp -s "$work/out/empty" "$work/out/now"; then
      shown=$(date +%s.%N)
      break
    fi
    sleep 0.1
  done
  if [ -z "$shown" ]; then
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo "$name showed no window within 60 s:"; cat "$work/out/$name.log"; return 1
  fi
  sleep 3 # filled and painted
  "$grab" "$work/out/final"
  "$topng" "$work/out/final" > "$work/out/$picture" || { echo "cannot convert the capture"; return 1; }
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  awk -v a="$t0" -v b="$shown" -v p="$picture" \
    'BEGIN {printf "%s: first frame on the display %.2f s after the start\n", p, b - a}' >> "$work/out/times"
  [ "$status" = 0 ] || { echo "$name ended with status $status when asked to end:"; cat "$work/out/$name.log"; return 1; }
}

# X11: Xvfb on the computer; the programs in the system reach it through its abstract socket.
if command -v Xvfb >/dev/null && command -v xwd >/dev/null && command -v xwdtopnm >/dev/null; then
  xdisplay=:$((90 + RANDOM % 100))
  timeout 900 Xvfb "$xdisplay" -screen 0 1280x800x24 -nolisten tcp > "$work/out/xvfb.log" 2>&1 &
  servers+=($!)
  grabX() { xwd -root -silent -display "$xdisplay" > "$1" 2>/dev/null; }
  xToPng() { xwdtopnm "$1" 2>/dev/null | pnmtopng 2>/dev/null; }
  for _ in $(seq 50); do grabX "$work/out/empty" && break; sleep 0.1; done
  grab=grabX topng=xToPng
  check "ferrywin (sh ferrywin.sh) shows its window on X11 and ends cleanly" \
    showWindow ferrywin ferrywin-x11.png DISPLAY="$xdisplay" sh /proof/drive/ferrywin.sh --bind-folder /proof/drive
  check "ferrymac (sh ferrymac.sh) shows its window on X11 and ends cleanly" \
    showWindow ferrymac ferrymac-x11.png DISPLAY="$xdisplay" sh /proof/drive/ferrymac.sh --bind-folder /proof/drive
  check "ferrywin falls back to X11 when the Wayland display named cannot be reached" \
    inside DISPLAY="$xdisplay" WAYLAND_DISPLAY=no-such-display XDG_RUNTIME_DIR=/proof/run \
      sh /proof/drive/ferrywin.sh --bind-folder /proof/drive --quit-after-shown
else
  echo "  FAIL  no Xvfb, xwd or xwdtopnm to show the windows on X11 (scripts/setup installs them)" >&2
  failed=1
fi

# Wayland: weston's headless compositor on the computer, its socket in the system's runtime folder.
if command -v weston >/dev/null && command -v weston-screenshooter >/dev/null; then
  printf '[core]\nidle-time=0\n[shell]\npanel-position=none\nbackground-color=0xff2e3440\n' > "$work/weston.ini"
  XDG_RUNTIME_DIR=$work/run timeout 900 weston --config="$work/weston.ini" --backend=headless-backend.so \
    --use-pixman --width=1280 --height=800 --socket=wayland-ferry --debug > "$work/out/weston.log" 2>&1 &
  servers+=($!)
  grabWayland() { # weston-screenshooter writes wayland-screenshot-<time>.png into the current folder
    local shots=$work/out/shots
    rm -rf "$shots" && mkdir -p "$shots" &&
      (cd "$shots" && XDG_RUNTIME_DIR=$work/run WAYLAND_DISPLAY=wayland-ferry weston-screenshooter >/dev/null 2>&1) &&
      mv "$shots"/*.png "$1" 2>/dev/null
  }
  waylandToPng() { cat "$1"; }
  ready=0
  for _ in $(seq 100); do
    if [ -S "$work/run/wayland-ferry" ] && grabWayland "$work/out/empty"; then ready=1; break; fi
    sleep 0.1
  done
  if [ "$ready" = 1 ]; then
    grab=grabWayland topng=waylandToPng
    check "ferrywin (sh ferrywin.sh) shows its window on Wayland and ends cleanly" \
      showWindow ferrywin ferrywin-wayland.png WAYLAND_DISPLAY=wayland-ferry XDG_RUNTIME_DIR=/proof/run \
        sh /proof/drive/ferrywin.sh --bind-folder /proof/drive
    check "ferrymac (sh ferrymac.sh) shows its window on Wayland and ends cleanly" \
      showWindow ferrymac ferrymac-wayland.png WAYLAND_DISPLAY=wayland-ferry XDG_RUNTIME_DIR=/proof/run \
        sh /proof/drive/ferrymac.sh --bind-folder /proof/drive
  else
    echo "  skip  the Wayland compositor (weston, headless) does not run here:"
    tail -5 "$work/out/weston.log" | sed 's/^/        /'
  fi
else
  echo "  skip  no weston to show the windows on Wayland (scripts/setup installs it)"
fi

proof=$repo/build/proof
rm -rf "$proof"
mkdir -p "$proof"
for f in ferrywin.png ferrymac ferrywin-x11.png ferrymac-x11.png ferrywin-wayland.png ferrymac-wayland.png times; do
  [ -e "$work/out/$f" ] && cp -a "$work/out/$f" "$proof/"
done
[ -f "$proof/times" ] && sed 's/^/  /' "$proof/times"
if [ "$failed" != 0 ]; then
  echo "chroot proof: FAILED ($((SECONDS - start)) s)" >&2
  exit 1
fi
phase "proven: the bundle runs without Qt, OpenSSL, pugixml or the xcb extension libraries installed; pictures in $proof"
