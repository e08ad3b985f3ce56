#!/usr/bin/env bash
# check_imports.sh OBJDUMP BIN_DIR FORMAT: every .exe and .dll in BIN_DIR is
# of objdump's FORMAT (pei-i386 or pei-x86-64: no binary of the other
# architecture slipped in, Lua's DLL included) and imports only DLLs of the
# system and of this project (libgcc, libstdc++ and
# winpthread are linked in statically), VeskaService.dll none of the
# project's libraries, the shipped binaries are stripped, and
# VeskaService.dll exports luaopen_VeskaService and its submodules' entry
# points, nothing else.
set -uo pipefail
objdump="$1" bin="$2" format="$3"
ours="lua53.dll kespipc.dll kespxml.dll"
system="kernel32.dll user32.dll advapi32.dll msvcrt.dll ws2_32.dll"
status=0
shopt -s nullglob
files=("$bin"/*.exe "$bin"/*.dll)
[ ${#files[@]} -gt 0 ] || { echo "no binaries in $bin"; exit 1; }
for file in "${files[@]}"; do
  "$objdump" -f "$file" | grep -q "file format $format\$" ||
    { echo "FAIL: $(basename "$file") is not $format: $("$objdump" -f "$file" | sed -n 's/.*file format //p')"; status=1; }
  imports=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  for dll in $imports; do
    case " $ours $system " in
      *" $dll "*) ;;
      *) echo "FAIL: $(basename "$file") imports $dll"; status=1 ;;
    esac
  done
done
# The module is one file to drop in: the project's libraries are inside it.
module_imports=$("$objdump" -p "$bin/VeskaService.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
for dll in $module_imports; do
  case "$dll" in kespipc.dll | kespxml.dll) echo "FAIL: VeskaService.dll imports $dll"; status=1 ;; esac
done
# What is shipped is stripped; its debug information lies beside it.
for file in VeskaService.dll kespIPC.dll kespXML.dll veska-host.exe kesp-send.exe; do
  if "$objdump" -h "$bin/$file" | grep -q '\.debug_'; then echo "FAIL: $file is not stripped"; status=1; fi
  [ -f "$bin/$file.debug" ] || { echo "FAIL: $file.debug is missing"; status=1; }
done
exports=$("$objdump" -p "$bin/VeskaService.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+//p')
# Lua entry points only: the module's and its submodules' (VeskaService.loop).
echo "$exports" | grep -qx luaopen_VeskaService || { echo "FAIL: VeskaService.dll lacks luaopen_VeskaService"; status=1; }
for name in $exports; do
  [[ "$name" =~ ^luaopen_VeskaService(_[a-z]+)?$ ]] || { echo "FAIL: VeskaService.dll exports $name"; status=1; }
done
[ $status -eq 0 ] && echo "${#files[@]} $format binaries import only system and project DLLs; VeskaService.dll exports only its Lua entry points:" $exports
exit $status
