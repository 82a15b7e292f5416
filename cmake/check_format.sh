#!/usr/bin/env bash
# Fails, naming the files, when a C++ source the repository tracks differs from what Debian's
# clang-format makes of it with the repository's .clang-format. Fix with:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
unformatted=()
for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
    echo "not formatted with clang-format (${#unformatted[@]} files):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
    exit 1
fi
echo "all ${#files[@]} C++ files formatted"
