#!/usr/bin/env bash
# Installs what is missing (when run as root), builds every configuration of the project and runs
# all of its tests: the plain build, the AddressSanitizer + UndefinedBehaviorSanitizer build, and
# the further configurations listed below.
set -euo pipefail
cd "$(dirname "$0")"
source cmake/packages.sh
ensure_packages "${TEST_PACKAGES[@]}"

jobs=$(nproc)

configure_and_test() {  # build folder, then cmake options
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DUSB2UTMI_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

echo "== build (RelWithDebInfo)"
configure_and_test build
echo "== build-asan (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    configure_and_test build-asan -DUSB2UTMI_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== build-win (32-bit Windows DLL, tests under Wine)"
configure_and_test build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
    -DUSB2UTMI_NATIVE_BUILD="$PWD/build"
