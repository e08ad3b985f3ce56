# Shared by the Wine scripts: failures that do not stop the script, and
# wall-clock times in seconds with two decimals (awk, present everywhere).
status=0
fail() { echo "FAIL: $*"; status=1; }
now() { date +%s.%N; }
since() { awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.2f", end - start }'; }
