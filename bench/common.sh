# Shared by the end-to-end benchmark scripts: where things are, and a timer that reports the
# elapsed seconds and the peak resident set size of one command.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
work=${BENCH_WORK:-$build/bench-work}
captures=${CAPTURES:-$root/../shared/captures}
mkdir -p "$work"

find_utmihost() {
    local found
    found=$(find "$build" -name utmihost -type f -perm -u+x 2>/dev/null | head -1)
    if [ -z "$found" ]; then
        echo "no utmihost in $build: build it first (bench/run.sh does)" >&2
        exit 1
    fi
    echo "$found"
}

# repeat_capture CAPTURE TARGET OUT OUTVAR_PACKETS: CAPTURE doubled with mergecap -a
# (concatenation) while that stays within 1.5 times TARGET packets, written as pcap to OUT.
repeat_capture() {
    local -n packets_out=$4
    local part="$3.part"
    cp "$1" "$part"
    packets_out=$(capinfos -c -M "$1" | awk '/Number of packets/ {print $NF}')
    while [ $((packets_out * 2)) -le $(($2 * 3 / 2)) ]; do
        mergecap -a -F pcap -w "$part.next" "$part" "$part"
        mv "$part.next" "$part"
        packets_out=$((packets_out * 2))
    done
    mv "$part" "$3"
}

# measure OUTVAR_SECONDS OUTVAR_KB command...: runs command with its standard output redirected
# to /dev/null and its stderr into $work/last.err; wall time to the microsecond, peak RSS from
# GNU time.
measure() {
    local -n seconds_out=$1 kb_out=$2
    shift 2
    local start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/time.txt" "$@" 2>"$work/last.err" >/dev/null || {
        echo "failed: $*" >&2
        cat "$work/last.err" >&2
        exit 1
    }
    local end=$EPOCHREALTIME
    seconds_out=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    read -r kb_out <"$work/time.txt"
}

# The sample count from utmihost decode's summary line: the samples of the bus.
summary_samples() {
    grep -oE '[0-9]+ samples' "$work/last.err" | tail -1 | grep -oE '^[0-9]+'
}

# The samples decoded, from the same line: idle runs count once.
summary_decoded() {
    grep -oE '[0-9]+ decoded' "$work/last.err" | tail -1 | grep -oE '^[0-9]+'
}

# The cores to pin a run of n threads to: the first n this process may use, as a taskset list.
pin_cores() {
    local n=$1
    taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do
        seq "$a" "${b:-$a}"
    done | head -"$n" | paste -sd, -
}

cpu_model() {
    lscpu | sed -n 's/^Model name: *//p' | head -1
}

# The record counts of layers 1 to 3 from the summary line, as "n1 n2 n3" (0 where absent).
summary_records() {
    local n
    for layer in 1 2 3; do
        n=$(grep -oE "layer $layer: [0-9]+ records" "$work/last.err" | tail -1 | grep -oE '[0-9]+ records' | grep -oE '^[0-9]+')
        printf '%s ' "${n:-0}"
    done
}
