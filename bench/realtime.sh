#!/usr/bin/env bash
# Real time and memory: the bundled example synthesized with its own time stamps (a SOF every
# 125 us, idle between packets) and without a clock, so only value changes are dumped, then
# decoded with --period. Target: decoded at least 3x faster than the bus time it covers. The
# example covers under 2 ms, so process start-up dominates its figure; the same traffic repeated
# over many frames gives the figure of the decoding itself. Prints the peak RSS per sample
# beside the record arrays: idle stretches must cost next to nothing.
set -euo pipefail
source "$(dirname "$0")/common.sh"
utmihost=${1:-$(find_utmihost)}
example=$root/examples/enumeration.usb
runs=${RUNS:-5}
[ -f "$example" ] || { echo "realtime: no $example, skipped"; exit 0; }

one() {  # name vcd period
    local name=$1 vcd=$2 period=$3 best=999999 s kb samples records
    for ((r = 1; r <= runs; r++)); do
        measure s kb "$utmihost" decode "$vcd" --period "$period" --layers 2,3
        best=$(awk -v a="$s" -v b="$best" 'BEGIN { print (a < b ? a : b) }')
    done
    samples=$(summary_samples)
    records=$(summary_records)
    awk -v name="$name" -v s="$best" -v kb="$kb" -v n="$samples" -v rec="$records" \
        -v period="$period" -v cpu="$(cpu_model)" 'BEGIN {
        p = period + 0
        if (period ~ /ns$/) p *= 1e-9; else if (period ~ /us$/) p *= 1e-6; else if (period ~ /ps$/) p *= 1e-12
        bus = n * p
        split(rec, c, " ")
        arrays = 16 * c[1] + 32 * c[2] + 544 * c[3]
        printf "%s: %d samples = %.3f ms of bus time, decoded in %.3f ms: %.2fx faster than the bus (target >= 3x: %s)\n", \
            name, n, bus * 1e3, s * 1e3, bus / s, (bus / s >= 3 ? "met" : "missed")
        printf "%s: peak RSS %.1f MB = %.2f bytes/sample; record arrays %.1f MB; (RSS - arrays) %.2f bytes/sample\n", \
            name, kb / 1024, kb * 1024 / n, arrays / 1048576, (kb * 1024 - arrays) / n
    }'
}

"$utmihost" synth "$example" -o "$work/realtime.vcd" --no-clock 2>"$work/synth.err"
period=$(grep -oE -- '--period [^ ]+' "$work/synth.err" | awk '{print $2}')
period=${period:-33.333ns}
one "example" "$work/realtime.vcd" "$period"

# The example's traffic over many frames: its script repeated REPEAT times, each copy's `at`
# times moved on by the span of the one before (times in us, as the example writes them).
repeat=${REPEAT:-500}
span_us=$(awk '/^at [0-9]+us/ { t = $2 + 0; if (t > m) m = t } END { print m + 125 }' "$example")
awk -v n="$repeat" -v span="$span_us" '
    { line[NR] = $0 }
    END {
        for (k = 0; k < n; k++) {
            for (i = 1; i <= NR; i++) {
                l = line[i]
                if (match(l, /^at [0-9]+us/)) {
                    t = substr(l, 4, RLENGTH - 5) + k * span
                    l = "at " t "us" substr(l, RLENGTH + 1)
                }
                print l
            }
        }
    }' "$example" >"$work/long.usb"
"$utmihost" synth "$work/long.usb" -o "$work/long.vcd" --no-clock 2>/dev/null
one "example x$repeat" "$work/long.vcd" "$period"
echo "machine: $(cpu_model)"
