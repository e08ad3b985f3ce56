#!/usr/bin/env bash
# loop_header_beside_x11.sh CC CXX INCLUDE_DIR: compiles veska/loop.h beside
# X11's headers (with <X11/Xmd.h> and its BOOL), as C and as
# C++, in both orders, warnings as errors; and checks that veska/win32.h
# after <X11/Xmd.h> stops with its own message, not with a type conflict.
# Exit 77 (skipped) when the X11 headers are not installed (libx11-dev).
set -euo pipefail
cc="$1"; cxx="$2"; include_dir="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! echo '#include <X11/Xlib.h>' | "$cc" -x c -fsyntax-only - 2>/dev/null; then
  echo "skipped: no <X11/Xlib.h> (install libx11-dev)"
  exit 77
fi

x11='#include <X11/Xlib.h>
#include <X11/Xmd.h>
#include <X11/Xutil.h>'
loop='#include "veska/loop.h"'
body='int host_step(Display* display) {
    BOOL flag = True;
    int fd = veska_loop_fd();
    (void)display;
    if (veska_loop_wait(0) == 1 && veska_loop_pump(16) == VESKA_LOOP_QUIT) return -1;
    return flag ? fd : 0;
}'
printf '%s\n%s\n%s\n' "$x11" "$loop" "$body" >"$work/x11_first.c"
printf '%s\n%s\n%s\n' "$loop" "$x11" "$body" >"$work/loop_first.c"
for source in "$work/x11_first.c" "$work/loop_first.c"; do
  "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$include_dir" -fsyntax-only "$source"
  "$cxx" -x c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -I"$include_dir" -fsyntax-only "$source"
done

printf '%s\n#include "veska/win32.h"\n' "$x11" >"$work/win32_after_x11.c"
if "$cc" -std=c11 -I"$include_dir" -fsyntax-only "$work/win32_after_x11.c" 2>"$work/errors"; then
  echo "veska/win32.h compiled after <X11/Xmd.h>"; exit 1
fi
grep -q "include veska/loop.h" "$work/errors" || { cat "$work/errors"; exit 1; }
echo "veska/loop.h compiles beside X11; veska/win32.h after X11 names the header to use"
