#!/usr/bin/env bash
# Decoding a whole capture against the decoders' own speed: the decoding time of `utmihost decode
# BIG.vcd --layers 2,3` on 1 thread and on 8 (layers 1 to 3 in utmihost's decode session: its
# arrays, its GetSample over the idle runs, the pages of fresh arrays; the summary line's figure)
# beside what bench_layers' rates, measured in the same run, give for its decoded samples,
# layer-1 records and layer-2 records. BIG.vcd is the capture bench/against-tshark.sh builds.
# Best of RUNS each. Target: at most 1.3 times their sum.
set -euo pipefail
source "$(dirname "$0")/common.sh"
utmihost=${1:-$(find_utmihost)}
layers=$build/bench/bench_layers
runs=${RUNS:-5}
big=$work/BIG.vcd
[ -f "$big" ] || { echo "decoding: no $big (bench/against-tshark.sh makes it), skipped"; exit 0; }
[ -x "$layers" ] || { echo "decoding: no $layers, skipped"; exit 0; }

# The best decoding time over RUNS runs with the given threads, pinned to as many cores (the
# decoder itself runs on one; the others fault in its arrays' pages).
decoding() {
    local threads=$1 cores best=999999 s
    cores=$(pin_cores "$threads")
    for ((r = 1; r <= runs; r++)); do
        taskset -c "$cores" "$utmihost" decode "$big" --layers 2,3 --threads "$threads" \
            2>"$work/last.err" >/dev/null
        s=$(grep -oE 'decoding [0-9.]+' "$work/last.err" | tail -1 | grep -oE '[0-9.]+$')
        best=$(awk -v a="$s" -v b="$best" 'BEGIN { print (a < b ? a : b) }')
    done
    echo "$best"
}
one=$(decoding 1)
eight=$(decoding 8)
decoded=$(summary_decoded)
read -r n1 n2 _ <<<"$(summary_records)"

taskset -c "$(pin_cores 1)" "$layers" --benchmark_filter='^layer' \
    --benchmark_repetitions="$runs" --benchmark_out="$work/layers.json" \
    --benchmark_out_format=json >/dev/null 2>"$work/layers.err"
# The best rate of each decoder, in items per second.
rates=$(python3 -c '
import json, sys
best = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/repeats")[0]
    best[name] = max(best.get(name, 0), b["items_per_second"])
print(best["layer1/DecodeWords"], best["layer2/DecodePackets"], best["layer3/DecodeTransfers"])
' "$work/layers.json")
read -r r1 r2 r3 <<<"$rates"
awk -v one="$one" -v eight="$eight" -v d="$decoded" -v n1="$n1" -v n2="$n2" -v r1="$r1" \
    -v r2="$r2" -v r3="$r3" -v cpu="$(cpu_model)" 'BEGIN {
    l1 = d / r1; l2 = n1 / r2; l3 = n2 / r3; sum = l1 + l2 + l3
    printf "machine: %s; %d decoded samples, %d layer-1 records, %d layer-2 records\n", cpu, d, n1, n2
    printf "layer benchmarks: layer 1 %.1f ms (%.1f M samples/s), layer 2 %.1f ms (%.1f M records/s), layer 3 %.1f ms (%.1f M records/s): %.1f ms\n", \
        l1 * 1e3, r1 / 1e6, l2 * 1e3, r2 / 1e6, l3 * 1e3, r3 / 1e6, sum * 1e3
    threads[1] = 1; threads[2] = 8; t[1] = one; t[2] = eight
    for (k = 1; k <= 2; k++) {
        r = t[k] / sum
        printf "decoding in utmihost, %d thread%s: %.1f ms, %.2fx their sum (target <= 1.3x): %s\n", \
            threads[k], (threads[k] == 1 ? "" : "s"), t[k] * 1e3, r, (r <= 1.3 ? "met" : "missed")
    }
}'
