#!/usr/bin/env bash
# Installs what is missing (when run as root), builds the plug-in and utmihost, and decodes the
# bundled example capture. Arguments, when given, go to utmihost instead:
#   ./run.sh decode my-capture.vcd --layers 1,2,3
set -euo pipefail
cd "$(dirname "$0")"
source cmake/packages.sh
ensure_packages "${RUN_PACKAGES[@]}"

# The build's output goes to a log, shown on standard error when the build fails.
mkdir -p build-run
if ! { cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSB2UTMI_TESTS=OFF &&
    cmake --build build-run -j "$(nproc)"; } >build-run/build.log 2>&1; then
    tail -n 40 build-run/build.log >&2
    echo "run.sh: the build failed; its log is build-run/build.log" >&2
    exit 1
fi

if [ $# -eq 0 ]; then
    set -- decode examples/enumeration.vcd.gz --layers 2,3
fi
exec build-run/utmihost "$@"
