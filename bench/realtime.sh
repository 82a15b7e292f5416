#!/usr/bin/env bash
# Real time and memory: the bundled example synthesized with its own time stamps (a SOF every
# 125 us, idle between packets) and without a clock, so only value changes are dumped, then
# decoded with --period. The example covers under 2 ms, so process start-up dominates its figure;
# the same traffic repeated 500 times gives the figure of the decoding itself: at least 100x
# faster than the bus. And 36,000 packets spread over an hour of bus time (a SOF every 100 ms):
# decoded in under 1 s. Prints the peak RSS per decoded sample beside the record arrays: idle
# runs are decoded as one sample and must cost next to nothing.
set -euo pipefail
source "$(dirname "$0")/common.sh"
utmihost=${1:-$(find_utmihost)}
example=$root/examples/enumeration.usb
runs=${RUNS:-5}
[ -f "$example" ] || { echo "realtime: no $example, skipped"; exit 0; }

one() {  # name vcd period target ("Nx" faster than the bus, or "Ns" at most)
    local name=$1 vcd=$2 period=$3 target=$4 best=999999 s kb samples decoded records
    for ((r = 1; r <= runs; r++)); do
        measure s kb "$utmihost" decode "$vcd" --period "$period" --layers 2,3
        best=$(awk -v a="$s" -v b="$best" 'BEGIN { print (a < b ? a : b) }')
    done
    samples=$(summary_samples)
    decoded=$(summary_decoded)
    records=$(summary_records)
    awk -v name="$name" -v s="$best" -v kb="$kb" -v n="$samples" -v d="$decoded" -v rec="$records" \
        -v period="$period" -v target="$target" -v cpu="$(cpu_model)" 'BEGIN {
        p = period + 0
        if (period ~ /ns$/) p *= 1e-9; else if (period ~ /us$/) p *= 1e-6; else if (period ~ /ps$/) p *= 1e-12
        bus = n * p
        split(rec, c, " ")
        arrays = 16 * c[1] + 32 * c[2] + 544 * c[3]
        if (target ~ /x$/) {
            goal = target + 0
            verdict = "target >= " goal "x: " (bus / s >= goal ? "met" : "missed")
        } else if (target ~ /s$/) {
            goal = target + 0
            verdict = "target < " goal " s: " (s < goal ? "met" : "missed")
        } else {
            verdict = "no target"
        }
        printf "%s: %.0f samples (%.0f decoded) = %.3f ms of bus time, decoded in %.3f ms: %.1fx faster than the bus (%s)\n", \
            name, n, d, bus * 1e3, s * 1e3, bus / s, verdict
        printf "%s: peak RSS %.1f MB; record arrays %.1f MB; (RSS - arrays) %.2f bytes per decoded sample (target <= 16: %s)\n", \
            name, kb / 1024, arrays / 1048576, (kb * 1024 - arrays) / d, ((kb * 1024 - arrays) / d <= 16 ? "met" : "missed")
    }'
}

"$utmihost" synth "$example" -o "$work/realtime.vcd" --no-clock 2>"$work/synth.err"
period=$(grep -oE -- '--period [^ ]+' "$work/synth.err" | awk '{print $2}')
period=${period:-33.333ns}
one "example" "$work/realtime.vcd" "$period" ""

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
one "example x$repeat" "$work/long.vcd" "$period" 100x

# An hour of bus time with a SOF every 100 ms: 36,000 packets.
awk 'BEGIN { for (k = 0; k < 36000; k++) printf "at %dms\nSOF frame=%d\n", 100 * k, k % 2048 }' \
    >"$work/hour.usb"
"$utmihost" synth "$work/hour.usb" -o "$work/hour.vcd" --no-clock 2>/dev/null
one "36,000 packets over an hour" "$work/hour.vcd" "$period" 1s
echo "machine: $(cpu_model)"
