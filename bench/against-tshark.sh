#!/usr/bin/env bash
# End to end against tshark on the same traffic: a capture from ../shared/captures repeated to
# about a million packets (PACKETS), synthesized to a VCD, then `utmihost decode BIG.vcd --layers
# 2,3 >/dev/null` timed against `tshark -r BIG.pcap` (which starts from ready-made packets),
# alternating, RUNS times each; the best run of each gives the packets-per-second ratio.
# Targets: utmihost at least 3x tshark on one thread, 4x on two cores, 8x on eight.
set -euo pipefail
source "$(dirname "$0")/common.sh"
utmihost=${1:-$(find_utmihost)}
capture=${CAPTURE:-$captures/hackrf-connect.pcap}
target=${PACKETS:-1000000}
runs=${RUNS:-3}
[ -f "$capture" ] || { echo "against-tshark: no capture at $capture, skipped"; exit 0; }

big=$work/BIG.pcap
repeat_capture "$capture" "$target" "$big" packets
echo "BIG.pcap: $packets packets ($(basename "$capture") repeated)"
"$utmihost" synth "$big" -o "$work/BIG.vcd" --timing compact
echo "BIG.vcd: $(($(stat -c %s "$work/BIG.vcd") / 1000000)) MB"

# For 1, 2, 4 and 8 threads (THREADS), both programs pinned to the same cores, alternating:
# the best run of each. Targets: at least 3x tshark on 1 thread, 4x on 2, 8x on 8.
rows=()
for threads in ${THREADS:-1 2 4 8}; do
    cores=$(pin_cores "$threads")
    [ "$(tr ',' '\n' <<<"$cores" | wc -l)" -ge "$threads" ] || { echo "fewer than $threads cores: skipped"; continue; }
    best_u=999999 best_t=999999
    for ((r = 1; r <= runs; r++)); do
        measure s_u kb_u taskset -c "$cores" "$utmihost" decode "$work/BIG.vcd" --layers 2,3 \
            --threads "$threads"
        samples=$(summary_samples) decoded=$(summary_decoded) records=$(summary_records)
        measure s_t kb_t taskset -c "$cores" tshark -r "$big"
        echo "$threads threads, run $r: utmihost ${s_u}s (peak RSS ${kb_u} kB), tshark ${s_t}s"
        best_u=$(awk -v a="$s_u" -v b="$best_u" 'BEGIN { print (a < b ? a : b) }')
        best_t=$(awk -v a="$s_t" -v b="$best_t" 'BEGIN { print (a < b ? a : b) }')
    done
    rows+=("$threads $best_u $best_t $kb_u")
done
echo "machine: $(cpu_model), $(nproc) CPUs here; $packets packets, $samples bus samples, $decoded decoded"
printf '%-8s %10s %10s %8s %-8s %s\n' threads utmihost tshark ratio target verdict
for row in "${rows[@]}"; do
    read -r threads u t kb <<<"$row"
    awk -v n="$threads" -v u="$u" -v t="$t" -v packets="$packets" 'BEGIN {
        target = n >= 8 ? 8 : n >= 2 ? 4 : 3
        if (n == 4) target = 0
        r = t / u
        printf "%-8d %9.3fs %9.3fs %7.2fx %-8s %s\n", n, u, t, r, \
            (target ? ">= " target "x" : "(table)"), (target ? (r >= target ? "met" : "missed") : "-")
    }'
done
# Memory: the peak RSS of the last row's runs, beside the record arrays, per decoded sample.
read -r _ _ _ kb <<<"${rows[-1]}"
awk -v kb="$kb" -v d="$decoded" -v rec="$records" 'BEGIN {
    split(rec, c, " ")
    arrays = 16 * c[1] + 32 * c[2] + 544 * c[3]
    per = (kb * 1024 - arrays) / d
    printf "memory: peak RSS %.1f MB, record arrays %.1f MB: %.2f bytes per decoded sample beside them (target <= 16): %s\n", \
        kb / 1024, arrays / 1048576, per, (per <= 16 ? "met" : "missed")
}'
