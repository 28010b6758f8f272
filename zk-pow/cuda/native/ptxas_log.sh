#!/usr/bin/env bash
# Compiler launcher of the native units: runs the nvcc command line it is given
# and keeps ptxas's resource report (-Xptxas -v) beside the object, as
# <object>.ptxas.log, followed by the compile's wall time. Everything else nvcc
# prints (warnings, errors) still goes to standard error.
set -u
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
[ -z "$out" ] && exec "$@"

log="$out.ptxas.log"
raw="$log.tmp"
start=$(date +%s.%N)
"$@" 2>"$raw"
rc=$?
end=$(date +%s.%N)
grep -v -e '^ptxas info' -e '^    [0-9]* bytes stack frame' "$raw" >&2
awk -v s="$start" -v e="$end" 'BEGIN { printf "nvcc wall seconds: %.1f\n", e - s }' >>"$raw"
mv -f "$raw" "$log"
exit $rc
