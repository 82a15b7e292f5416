#!/usr/bin/env bash
# All benchmarks in one command: builds a Release tree in build-bench, then runs the decoder and
# listing benchmarks, the VCD reader benchmark, real time and memory on the bundled example, and
# the end-to-end comparison with tshark, and the decoding of its capture against the layer
# benchmarks. Arguments go to the Google Benchmark programs (e.g.
# --benchmark_filter=layer1).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSB2UTMI_BENCH=ON \
    -DUSB2UTMI_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "== machine: $(cpu_model), $(nproc) CPUs"
export BENCH_WORK=$work
for program in bench_layers bench_analysis bench_vcd bench_formats; do
    [ -x "$build/bench/$program" ] || continue
    echo "== $program"
    "$build/bench/$program" "$@"
done
if find "$build" -name utmihost -type f -perm -u+x | grep -q .; then
    echo "== real time and memory (bundled example)"
    bench/realtime.sh
    echo "== end to end against tshark"
    bench/against-tshark.sh
    echo "== decoding against the layer benchmarks"
    bench/decoding.sh
    echo "== the HTML report of a million packets"
    bench/report.sh
fi
