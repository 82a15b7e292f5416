#!/usr/bin/env bash
# Builds the seed corpus afresh: make_seeds.sh MAKE_SEEDS OUTDIR CAPTURES_DIR. The captures are
# read where they lie; without that folder only the built-in enumeration gives seeds.
set -euo pipefail
make_seeds=$1 out=$2 captures=$3
rm -rf "$out"
files=()
if [ -d "$captures" ]; then
    for f in "$captures"/*.pcap "$captures"/*.pcapng; do [ -f "$f" ] && files+=("$f"); done
else
    echo "no captures at $captures: seeds from the built-in traffic only"
fi
# The bundled example's packet script, where the tree has it.
example=$(dirname "$0")/../examples/enumeration.usb
[ -f "$example" ] && files+=("$example")
exec "$make_seeds" "$out" "${files[@]}"
