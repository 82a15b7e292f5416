#!/bin/sh
# Runs a 32-bit Windows program under Wine: wine-run.sh PREFIX [PROGRAM [ARGUMENTS...]]
# The prefix is the build's own, created on first use (with no PROGRAM, only that); a lock keeps
# programs that ctest starts in parallel from creating it twice. Needs no display, works as root.
set -eu
prefix=$1
shift
WINEPREFIX=$prefix
WINEDEBUG=-all
# No .NET or HTML engine: nothing here needs them, and their installers would ask on a display.
WINEDLLOVERRIDES="mscoree=d;mshtml=d"
HOME=${HOME:-$prefix}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES HOME
if [ ! -f "$prefix/system.reg" ]; then
    flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1'
fi
[ $# -eq 0 ] && exit 0
exec wine "$@"
