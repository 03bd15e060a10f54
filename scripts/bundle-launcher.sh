#!/bin/sh
# Starts @NAME@ from this drive:  sh @LAUNCHER@ [options]
# Also where the drive's files cannot be executed (a FAT stick, as desktops mount them, lets only .exe
# files run): the program is then handed to the computer's dynamic loader, which needs only to read it.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd) || exit 1
program=$here/@PROGRAM@
if [ ! -f "$program" ]; then
  echo "@LAUNCHER@: $program is missing; the drive is incomplete (prepare it again)" >&2
  exit 1
fi
if [ -x "$program" ]; then
  exec "$program" "$@"
fi
loader=/lib64/ld-linux-x86-64.so.2
if [ "$(uname -m)" != x86_64 ] || [ ! -e "$loader" ]; then
  echo "@LAUNCHER@: @NAME@ on this drive runs on 64-bit PC Linux (x86_64, GNU C library); this computer is $(uname -m)" >&2
  exit 1
fi
exec "$loader" "$program" "$@"
