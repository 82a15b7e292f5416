#!/usr/bin/env bash
# Installs what is missing (when run as root), builds the plug-in and utmihost, and decodes the
# bundled example capture. Arguments, when given, go to utmihost instead:
#   ./run.sh decode my-capture.vcd --layers 1,2,3
set -euo pipefail
cd "$(dirname "$0")"
source cmake/packages.sh
ensure_packages "${RUN_PACKAGES[@]}"

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSB2UTMI_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)" >/dev/null

if [ $# -eq 0 ]; then
    set -- decode examples/enumeration.vcd.gz --layers 2,3
fi
exec build-run/utmihost "$@"
