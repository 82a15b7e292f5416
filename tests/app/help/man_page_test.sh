#!/usr/bin/env bash
# man_page_test.sh UTMIHOST PAGE: the generated manual page formats without a single groff
# warning, and it carries every subcommand and every option that `utmihost --help` and
# `utmihost COMMAND --help` list, spelt as the user types them (no hyphenation, ASCII minus).
set -euo pipefail
utmihost=$1 page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

for width in 80 200; do
    if ! MANWIDTH=$width man --warnings=w -E UTF-8 -l "$page" >"$work/page.txt" 2>"$work/warnings"; then
        echo "man failed on $page" >&2
        status=1
    fi
    if [ -s "$work/warnings" ]; then
        echo "groff warnings at width $width:" >&2
        cat "$work/warnings" >&2
        status=1
    fi
done
MANWIDTH=80 man -E ascii -l "$page" 2>/dev/null | col -b >"$work/page.txt"

# The subcommands, as --help lists them under "Subcommands:".
mapfile -t commands < <("$utmihost" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')
if [ ${#commands[@]} -lt 3 ]; then
    echo "found no subcommands in utmihost --help" >&2
    exit 1
fi
for command in "${commands[@]}"; do
    if ! grep -qx "   $command" "$work/page.txt"; then
        echo "the manual page has no section for $command" >&2
        status=1
    fi
        # The options --help lists: the option column, an option line up to its description.
    mapfile -t options < <("$utmihost" "$command" --help | grep -E '^ +-' |
        sed -E 's/^ +//; s/  .*//' | grep -oE -- '--?[A-Za-z][A-Za-z0-9-]*')
    for option in "${options[@]}"; do
        if ! grep -qE -- "(^| |,)$option( |,|$)" "$work/page.txt"; then
            echo "the manual page lacks $command's option $option" >&2
            status=1
        fi
    done
done
if grep -q 'generate' "$work/page.txt"; then
    echo "the manual page shows the hidden generate command" >&2
    status=1
fi
exit $status
