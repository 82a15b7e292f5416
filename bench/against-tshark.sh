#!/usr/bin/env bash
# End to end against tshark on the same traffic: a capture from ../shared/captures repeated to
# about a million packets (PACKETS), synthesized to a VCD, then `utmihost decode BIG.vcd --layers
# 2,3 >/dev/null` timed against `tshark -r BIG.pcap` (which starts from ready-made packets),
# alternating, RUNS times each; the best run of each gives the packets-per-second ratio.
# Target: utmihost at least 3x tshark.
set -euo pipefail
source "$(dirname "$0")/common.sh"
utmihost=${1:-$(find_utmihost)}
capture=${CAPTURE:-$captures/hackrf-connect.pcap}
target=${PACKETS:-1000000}
runs=${RUNS:-3}
[ -f "$capture" ] || { echo "against-tshark: no capture at $capture, skipped"; exit 0; }

# Doubling with mergecap -a (concatenation) until about target packets.
big=$work/BIG.pcap
cp "$capture" "$work/part.pcap"
packets=$(capinfos -c -M "$capture" | awk '/Number of packets/ {print $NF}')
while [ $((packets * 2)) -le $((target * 3 / 2)) ]; do
    mergecap -a -F pcap -w "$work/next.pcap" "$work/part.pcap" "$work/part.pcap"
    mv "$work/next.pcap" "$work/part.pcap"
    packets=$((packets * 2))
done
mv "$work/part.pcap" "$big"
echo "BIG.pcap: $packets packets ($(basename "$capture") repeated)"
"$utmihost" synth "$big" -o "$work/BIG.vcd" --timing compact
echo "BIG.vcd: $(($(stat -c %s "$work/BIG.vcd") / 1000000)) MB"

times_u=() times_t=()
for ((r = 1; r <= runs; r++)); do
    measure s_u kb_u "$utmihost" decode "$work/BIG.vcd" --layers 2,3
    samples=$(summary_samples)
    measure s_t kb_t tshark -r "$big"
    echo "run $r: utmihost ${s_u}s (peak RSS ${kb_u} kB), tshark ${s_t}s"
    times_u+=("$s_u") times_t+=("$s_t")
done
awk -v packets="$packets" -v samples="$samples" -v kb="$kb_u" -v cpu="$(cpu_model)" \
    -v u="${times_u[*]}" -v t="${times_t[*]}" 'BEGIN {
    n = split(u, us, " "); split(t, ts, " ")
    bu = us[1]; bt = ts[1]
    for (i = 2; i <= n; i++) { if (us[i] < bu) bu = us[i]; if (ts[i] < bt) bt = ts[i] }
    printf "utmihost: %.2f M packets/s, %.1f M samples/s, peak RSS %.1f bytes/sample\n", \
        packets / bu / 1e6, samples / bu / 1e6, kb * 1024 / samples
    printf "tshark:   %.2f M packets/s\n", packets / bt / 1e6
    printf "ratio:    %.2fx tshark (target >= 3x) on %s: %s\n", bt / bu, cpu, (bt / bu >= 3 ? "met" : "missed")
}'
