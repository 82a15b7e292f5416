#!/usr/bin/env bash
# installer_output_test.sh SOURCE: what run.sh and test.sh print while they install packages
# (ensure_packages of cmake/packages.sh), with apt-get, dpkg, dpkg-query and id replaced by
# stand-ins that print as the real ones do. Standard output must stay empty, so that
# `./run.sh > out.txt` keeps only the listing; once everything is installed, nothing is printed.
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
mkdir -p "$work/bin" "$work/installed"

# dpkg-query -W -f=... PACKAGE: installed once the stand-in apt-get has installed it.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
[ -e "$STUB_DIR/installed/$last" ] && { printf 'install ok installed'; exit 0; }
echo "dpkg-query: no packages found matching $last" >&2
exit 1
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "Reading package lists..."
echo "apt-get $*" >>"$STUB_DIR/apt.log"
[ "$1" = install ] && for p; do case $p in -*|install) ;; *) touch "$STUB_DIR/installed/$p" ;; esac; done
echo "Setting up packages ..."
STUB
cat >"$work/bin/dpkg" <<'STUB'
#!/bin/sh
echo "dpkg $*" >>"$STUB_DIR/apt.log"
[ "$1" = --add-architecture ] && echo "adding architecture $2"
exit 0
STUB
printf '#!/bin/sh\necho "${STUB_UID:-0}"\n' >"$work/bin/id"
chmod +x "$work/bin/"*

ensure() {  # stdout file, stderr file, then packages
    local out=$1 err=$2
    shift 2
    (
        export PATH="$work/bin:$PATH" STUB_DIR="$work"
        # shellcheck source=/dev/null
        source "$source_dir/cmake/packages.sh"
        ensure_packages "$@"
    ) >"$out" 2>"$err"
}
check() {  # what, condition...
    local what=$1
    shift
    if ! "$@"; then
        echo "$what" >&2
        status=1
    fi
}

ensure "$work/out1" "$work/err1" pkg-a pkg-b:i386
check "the first run failed" [ $? -eq 0 ]
check "installer output on stdout: $(cat "$work/out1")" [ ! -s "$work/out1" ]
check "no installer output on stderr" grep -q "Reading package lists" "$work/err1"
check "the missing packages were not named" grep -q "installing: pkg-a pkg-b:i386" "$work/err1"
check "apt-get install was not run" grep -q "apt-get install .*pkg-a pkg-b:i386" "$work/apt.log"

: >"$work/apt.log"
ensure "$work/out2" "$work/err2" pkg-a pkg-b:i386
check "the second run failed" [ $? -eq 0 ]
check "the second run printed: $(cat "$work/out2" "$work/err2")" [ ! -s "$work/out2" ] && [ ! -s "$work/err2" ]
check "the second run ran: $(cat "$work/apt.log")" [ ! -s "$work/apt.log" ]

# Not root: the command to run, on stderr, and a failure.
STUB_UID=1000 ensure "$work/out3" "$work/err3" pkg-c
check "not root: the run did not fail" [ $? -ne 0 ]
check "not root: output on stdout: $(cat "$work/out3")" [ ! -s "$work/out3" ]
check "not root: no apt-get line" grep -q "apt-get install -y pkg-c" "$work/err3"
exit $status
