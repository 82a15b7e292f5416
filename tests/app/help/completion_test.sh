#!/usr/bin/env bash
# completion_test.sh UTMIHOST SCRIPT: the generated bash completion, sourced into bash, offers
# the subcommands and options that `utmihost --help` lists, the values of options with a fixed
# set, and the files of the kind an argument takes.
set -uo pipefail
utmihost=$1 script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

bash -n "$script" || { echo "$script: not valid bash" >&2; exit 1; }
# shellcheck source=/dev/null
source "$script"

# The words offered for a command line whose last word is being completed, sorted, one line.
offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _utmihost
    printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

expect() {  # expected, then the command line
    local expected=$1
    shift
    local got
    got=$(offered "$@")
    if [ "$got" != "$expected" ]; then
        echo "completing '$*': got '$got', expected '$expected'" >&2
        status=1
    fi
}

[ "$(complete -p utmihost 2>/dev/null)" = "complete -F _utmihost utmihost" ] ||
    { echo "the script registers no completion for utmihost" >&2; status=1; }

# Subcommands as --help lists them; the hidden one stays hidden.
commands=$("$utmihost" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }' | sort | xargs)
expect "$commands" utmihost ""
expect "--help --version" utmihost --

for command in $commands; do
    # The option column of --help: an option line up to the gap before its description.
    options=$("$utmihost" "$command" --help | grep -E '^ +-' | sed -E 's/^ +//; s/  .*//' |
        grep -oE -- '--[A-Za-z][A-Za-z0-9-]*' | sort -u | xargs)
    expect "$options" utmihost "$command" --
done
expect "--format" utmihost decode --fo
expect "jsonl text" utmihost decode --format ""
expect "ulpi utmi16 utmi8" utmihost signals capture.vcd --interface ""
expect "compact pcap" utmihost synth in.usb --timing ""
expect "" utmihost decode --layers ""

# Files by kind: captures, synth inputs, plug-ins, any file for an output; folders always.
mkdir -p "$work/files/sub"
touch "$work/files/"{a.vcd,b.vcd.gz,c.txt,d.pcap,e.pcapng,f.usb,libx.so} "$work/files/sub/"{g.vcd,h.txt}
cd "$work/files"
expect "a.vcd b.vcd.gz sub" utmihost decode ""
expect "a.vcd b.vcd.gz sub" utmihost decode --layers 1 ""
expect "a.vcd b.vcd.gz sub" utmihost signals ""
expect "d.pcap e.pcapng f.usb sub" utmihost synth ""
expect "libx.so sub" utmihost decode a.vcd --plugin ""
expect "a.vcd b.vcd.gz c.txt d.pcap e.pcapng f.usb libx.so sub" utmihost decode a.vcd -o ""
expect "a.vcd b.vcd.gz c.txt d.pcap e.pcapng f.usb libx.so sub" utmihost decode a.vcd --pcap ""
expect "b.vcd.gz" utmihost decode b
expect "sub/g.vcd" utmihost decode sub/
exit $status
