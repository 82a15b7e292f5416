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

# measure OUTVAR_SECONDS OUTVAR_KB command...: runs command, its stderr into $work/last.err.
measure() {
    local -n seconds_out=$1 kb_out=$2
    shift 2
    /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" 2>"$work/last.err" >/dev/null || {
        echo "failed: $*" >&2
        cat "$work/last.err" >&2
        exit 1
    }
    read -r seconds_out kb_out <"$work/time.txt"
}

# The sample count from utmihost decode's summary line.
summary_samples() {
    grep -oE '[0-9]+ samples' "$work/last.err" | tail -1 | grep -oE '^[0-9]+'
}

cpu_model() {
    lscpu | sed -n 's/^Model name: *//p' | head -1
}
