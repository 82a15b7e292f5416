#!/usr/bin/env bash
# The report of about a million packets (PACKETS): a capture from ../shared/captures repeated,
# synthesized, then `utmihost report` timed against `utmihost decode` (the text listing of layers
# 2 and 3) of the same VCD, alternating, RUNS times each, best run of each; the file's bytes per
# packet; in headless chromium the first paint and a filter change (bench/report_page.py).
# Targets: at most 80 bytes per packet, writing within 1.5x decode's listing, first paint
# within 2 s, a filter change within 300 ms.
set -euo pipefail
source "$(dirname "$0")/common.sh"
utmihost=${1:-$(find_utmihost)}
capture=${CAPTURE:-$captures/hackrf-connect.pcap}
target=${PACKETS:-1000000}
runs=${RUNS:-3}
[ -f "$capture" ] || { echo "report: no capture at $capture, skipped"; exit 0; }

repeat_capture "$capture" "$target" "$work/REPORT.pcap" packets
"$utmihost" synth "$work/REPORT.pcap" -o "$work/REPORT.vcd" --timing compact 2>/dev/null
echo "REPORT.vcd: $packets packets ($(basename "$capture") repeated)"

best_d=999999 best_r=999999
for ((r = 1; r <= runs; r++)); do
    measure s_d kb_d "$utmihost" decode "$work/REPORT.vcd" --layers 2,3
    measure s_r kb_r "$utmihost" report "$work/REPORT.vcd" -o "$work/REPORT.html"
    echo "run $r: decode ${s_d}s, report ${s_r}s (peak RSS ${kb_r} kB)"
    best_d=$(awk -v a="$best_d" -v b="$s_d" 'BEGIN { print (b < a ? b : a) }')
    best_r=$(awk -v a="$best_r" -v b="$s_r" 'BEGIN { print (b < a ? b : a) }')
done
bytes=$(stat -c %s "$work/REPORT.html")
read -r paint ready filter < <(/usr/bin/python3 "$root/bench/report_page.py" "$work/REPORT.html")
awk -v packets="$packets" -v bytes="$bytes" -v d="$best_d" -v r="$best_r" -v paint="$paint" \
    -v ready="$ready" -v filter="$filter" -v cpu="$(cpu_model)" 'BEGIN {
    bpp = bytes / packets
    printf "| figure | floor | ratio | target | |\n|---|---|---|---|---|\n"
    printf "| report size | %.1f MB | | %.1f bytes/packet | <= 80: %s |\n", bytes / 1e6, bpp, (bpp <= 80 ? "met" : "missed")
    printf "| writing the report | %.2f s | decode listing %.2f s | %.2fx | <= 1.5x: %s |\n", r, d, r / d, (r / d <= 1.5 ? "met" : "missed")
    printf "| first paint | %d ms (script done %d ms) | | | <= 2000 ms: %s |\n", paint, ready, (ready <= 2000 ? "met" : "missed")
    printf "| filter change (hide SOF) | %d ms | | | <= 300 ms: %s |\n", filter, (filter <= 300 ? "met" : "missed")
    printf "on %s\n", cpu
}'
