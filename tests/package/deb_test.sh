#!/usr/bin/env bash
# Builds the Debian package of a build tree (cpack -G DEB), checks what it holds, installs it
# with dpkg into a scratch root of its own (no container, nothing of the host touched), and
# runs the installed tools there, their completion too.
#
# Usage: deb_test.sh BUILD_DIR SAMPLE_IMAGE
set -euo pipefail
build=$(cd "$1" && pwd)
sample=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kx-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
export KXSESSION=$work/session HOME=$work
unset KXCWD KXHD0 KXHD5
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/pkg/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "not one .deb in $work/pkg: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"
[[ $(dpkg-deb -f "$deb" Package) == kx ]] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)
[[ -n $version ]] || fail "no version"
# The completion needs bash-completion; the description names every format it reads.
[[ $(dpkg-deb -f "$deb" Recommends) == *bash-completion* ]] || fail "bash-completion is not recommended"
description=$(dpkg-deb -f "$deb" Description)
for format in 0x137F 0x138F 0x2468 0x2478 0x4D5A V1 V2 V3 big-endian; do
  [[ $description == *"$format"* ]] || fail "the description does not name $format"
done

# It recommends the libraries of the image formats built in, and does not depend on them: the
# tools load one only when a drive's file is of its formats (no tool links them, so that a
# raw image's run does not wait for them), and refuse those formats by name without it.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
format_libs=()
for lib in LIBQCOW:libqcow1 LIBVMDK:libvmdk1 LIBBFIO:libbfio1 LIBVHDI:libvhdi1 LIBARCHIVE:libarchive13; do
  if grep -q "^KX_${lib%%:*}_FOUND:INTERNAL=1" "$build/CMakeCache.txt"; then format_libs+=("${lib#*:}"); fi
done
if grep -q "^KX_LIBDSK_LIBRARY:FILEPATH=/" "$build/CMakeCache.txt"; then format_libs+=(libdsk4); fi
for lib in "${format_libs[@]}"; do
  [[ $recommends == *"$lib"* ]] || fail "$lib is not recommended: $recommends"
  [[ $depends != *"$lib"* ]] || fail "a hard dependency on $lib: $depends"
done
for tool in kxls kxcat kxcp kxcwd kxpwd kxsuper; do
  linked=$(readelf -d "$build/bin/$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [[ $linked != *lib[qv][cmh]* && $linked != *libbfio* && $linked != *libdsk* && $linked != *libarchive* ]] ||
    fail "$tool links an image format's library: $linked"
done

# What it holds: the six tools, their manual pages, the completion under every tool's name.
dpkg-deb -c "$deb" >"$work/contents"
for tool in kxls kxcat kxcp kxcwd kxpwd kxsuper; do
  grep -q "^-rwx.* \./usr/bin/$tool\$" "$work/contents" || fail "no /usr/bin/$tool"
  grep -Eq " \./usr/share/man/man1/$tool\.1(\.gz)?\$" "$work/contents" || fail "no manual page of $tool"
  grep -Eq " \./usr/share/bash-completion/completions/$tool( -> kxls)?\$" "$work/contents" ||
    fail "no completion of $tool"
done

# Its documents, where Debian keeps them: the copyright, and a changelog that dpkg can read.
grep -q " \./usr/share/doc/kx/copyright\$" "$work/contents" || fail "no /usr/share/doc/kx/copyright"
grep -q " \./usr/share/doc/kx/changelog\.gz\$" "$work/contents" || fail "no /usr/share/doc/kx/changelog.gz"

# Installed with dpkg into a root of its own: an empty package database, no dependencies there.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg --root="$root" --log="$work/dpkg.log" --force-not-root --force-depends -i "$deb" >"$work/dpkg.out" 2>&1 ||
  { cat "$work/dpkg.out" >&2; fail "dpkg -i"; }
dpkg --root="$root" --force-not-root -s kx | grep -q '^Status: install ok installed$' || fail "kx is not installed"

# The installed tools run, and do what the built ones do.
bin=$root/usr/bin
[[ $("$bin/kxls" --version) == "kxls (kx) $version" ]] || fail "kxls --version: $("$bin/kxls" --version)"
for tool in kxls kxcat kxcp kxcwd kxpwd kxsuper; do
  "$bin/$tool" --help >"$work/help.out" || fail "$tool --help"
  [[ -s $work/help.out ]] || fail "$tool --help printed nothing"
done
KXFD0=$sample "$bin/kxcat" fd0:/etc/rc >"$work/installed.out"
KXFD0=$sample "$build/bin/kxcat" fd0:/etc/rc >"$work/built.out"
cmp -s "$work/installed.out" "$work/built.out" || fail "the installed kxcat writes other bytes"
[[ -s $work/installed.out ]] || fail "kxcat wrote nothing"
KXFD0=$sample "$bin/kxsuper" fd0: | grep -q '^Minix V[12] Filesystem fd0 ' || fail "kxsuper fd0:"
gzip -dc "$root/usr/share/doc/kx/changelog.gz" >"$work/changelog"
[[ $(dpkg-parsechangelog -l "$work/changelog" -S Version) == "$version" ]] ||
  fail "the changelog's version is not the package's $version"
grep -q '^Copyright: ' "$root/usr/share/doc/kx/copyright" || fail "the copyright file names no holder"
for page in "$root"/usr/share/man/man1/kx*.1*; do
  case $page in
    *.gz) gzip -t "$page" || fail "$page is no gzip file" ;;
  esac
done

# The installed completion completes with the installed tools.
reply=$(KXFD0=$sample PATH=$bin:/usr/bin:/bin bash -c '
  source "$1/usr/share/bash-completion/completions/kxcat"
  COMP_LINE="kxcat fd0:/etc/r" COMP_POINT=16 COMP_WORDBREAKS=": "
  _kx_complete kxcat /etc/r :
  printf "%s\n" "${COMPREPLY[@]}"' bash "$root")
[[ $reply == "/etc/rc" ]] || fail "completion from the package gave [$reply]"
echo "installed into $root and ran: kxls --version, every --help, kxcat, kxsuper, the completion"
