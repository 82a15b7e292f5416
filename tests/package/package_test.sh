#!/usr/bin/env bash
# package_test.sh BUILD SOURCE [LIBRARY...]: makes the Debian package of the build folder with
# cpack, checks its files and its declared dependencies against the libraries the binaries link
# and the LIBRARY files utmihost opens only when a command needs them (not linked), unpacks it
# with dpkg-deb -x into a temporary root and runs the unpacked utmihost on the bundled example
# with no --plugin: it must find the packaged plug-in by its own lookup and list exactly what the
# build tree's utmihost lists.
set -euo pipefail
build=$1 source=$2
shift 2
loaded=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

# The files a user gets.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/files"
for file in usr/bin/utmihost usr/lib/libusb2utmi.so usr/share/man/man1/utmihost.1.gz \
    usr/share/bash-completion/completions/utmihost usr/share/doc/usb2utmi/README.md; do
    grep -qx "$file" "$work/files" || fail "no $file in the package; it holds: $(xargs <"$work/files")"
done

# Every library the binaries link comes from a package the .deb depends on.
depends=$(dpkg-deb -f "$deb" Depends)
# Whether Depends names package $1 (alone or with a version).
depends_on() { [[ ", $depends," == *", $1 "* || ", $depends," == *", $1,"* ]]; }
dpkg-deb -x "$deb" "$work/root"
for binary in "$work/root/usr/bin/utmihost" "$work/root/usr/lib/libusb2utmi.so"; do
    for library in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
        # The first path the loader has for it (awk reads on, so ldconfig gets no SIGPIPE).
        path=$(ldconfig -p | awk -v lib="$library" '$1 == lib && !found { print $NF; found = 1 }')
        [ -n "$path" ] || fail "$library, linked by $binary, is not on this system"
        owner=$( (dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")") |
            awk -F: 'NR == 1 { print $1 }')
        depends_on "$owner" ||
            fail "$library (package $owner) is linked by ${binary#"$work"/root} but Depends is: $depends"
    done
done

# The package names what utmihost opens when needed, and utmihost does not link it: linked, it
# would be loaded, with all it pulls in, at the start of every run.
needed=$(objdump -p "$work/root/usr/bin/utmihost" | awk '$1 == "NEEDED" { print $2 }')
for path in "${loaded[@]}"; do
    soname=$(objdump -p "$path" | awk '$1 == "SONAME" { print $2 }')
    [ -n "$soname" ] || fail "$path has no soname"
    ! grep -qxF "$soname" <<<"$needed" || fail "utmihost links $soname, which it loads when needed"
    owner=$( (dpkg -S "$path" 2>/dev/null || true) | awk -F: 'NR == 1 { print $1 }')
    [ -n "$owner" ] || fail "no package holds $path"
    depends_on "$owner" || fail "utmihost loads $soname (package $owner) but Depends is: $depends"
done

# The unpacked utmihost finds the unpacked plug-in, not the build tree's nor an installed one.
version=$(cd / && "$work/root/usr/bin/utmihost" --version)
[[ $version == *"plug-in: $work/root/usr/lib/libusb2utmi.so, interface version "* ]] ||
    fail "the unpacked utmihost reports: $version"
(cd "$source" && "$work/root/usr/bin/utmihost" decode examples/enumeration.vcd.gz --layers 1,2,3) \
    >"$work/packaged.txt" 2>"$work/packaged.err" || { cat "$work/packaged.err" >&2; fail "decode failed"; }
(cd "$source" && "$build/utmihost" decode examples/enumeration.vcd.gz --layers 1,2,3) \
    >"$work/built.txt" 2>/dev/null
[ -s "$work/built.txt" ] || fail "the build tree's utmihost listed nothing"
cmp "$work/packaged.txt" "$work/built.txt" || fail "the packaged listing differs from the build tree's"

# The packaged manual page formats without warnings; the completion is valid bash.
zcat "$work/root/usr/share/man/man1/utmihost.1.gz" >"$work/utmihost.1"
MANWIDTH=80 man --warnings=w -l "$work/utmihost.1" >/dev/null 2>"$work/warnings" || fail "man failed"
[ ! -s "$work/warnings" ] || { cat "$work/warnings" >&2; fail "groff warnings in the packaged page"; }
bash -n "$work/root/usr/share/bash-completion/completions/utmihost" || fail "completion is not bash"
echo "$(basename "$deb"): Depends: $depends"
