#!/usr/bin/env bash
# Compiler launcher that records the CPU time of every compile: one line per
# object, "<user+sys seconds>\t<object>", appended to the log file given first
# (the build folder's compile-times.tsv when configured with
# -DLUMORIX_COMPILE_TIME_LOG=ON). The command it wraps is ccache (when found)
# or the compiler itself; with CCACHE_DISABLE=1 it measures compiles, not
# cache hits. scripts/compile-times.py sums a log by target.
#
#   compile-time-launcher.sh <log> <command...>
log=$1; shift
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
tf=$(mktemp)
/usr/bin/time -q -o "$tf" -f "%U %S" "$@"
rc=$?
# Failed compiles stop early: their time would understate the object's.
[ $rc -eq 0 ] && awk -v out="$out" 'END { printf "%.2f\t%s\n", $1 + $2, out }' "$tf" >> "$log"
rm -f "$tf"
exit $rc
