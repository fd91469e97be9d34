#!/usr/bin/env bash
# The extraction benchmark of issue 3: kxcat and kxcp on a 40 MiB file of a Minix V2 file
# system on a hard-disk image, against dd reading the same number of bytes of the same image
# (and cat of the host's copy of the file), all in one run; then the peak memory of kxcat for
# a 4 MiB and a 40 MiB file. Every time is the median of RUNS runs with a warm page cache,
# the kx command and its baseline alternating in one loop.
#
# Usage: bench/extract.sh [-n RUNS] [-B BUILD_DIR]
#   -n RUNS       runs of every command (default 9), after one warm-up run each
#   -B BUILD_DIR  build directory of the tools (default build-extract at the project's root),
#                 configured as a Release build without tests when it is new
#
# Needs bash, coreutils (dd, cat, cmp, sort), cmake, a C++ compiler (CXX, default c++) and GNU
# time (/usr/bin/time, Debian's time package) for the peak memory.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
runs=9
build=$root/build-extract
while getopts "n:B:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    B) build=$OPTARG ;;
    *) sed -n '8,11p' "$0" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "bench/extract.sh: RUNS must be a positive number" >&2; exit 2; }

say() { printf '%s\n' "$*" >&2; }
die() { say "bench/extract.sh: $*"; exit 1; }

gnu_time=/usr/bin/time
"$gnu_time" -f %M true >/dev/null 2>&1 || die "GNU time is missing (apt-get install time)"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF >&2
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kxcat kxcp >&2
bin=$build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/kx-extract-XXXXXX")
trap 'rm -rf "$work"' EXIT

say "writing the image into $work"
"${CXX:-c++}" -std=c++20 -O2 -I"$root" "$root/bench/extract_image.cpp" "$root/tests/support/fixture.cpp" \
  -o "$work/extract_image"
layout=$("$work/extract_image" "$work") || die "the image could not be written"
offset=$(sed -n 's/^f40_offset=//p' <<<"$layout")
size=$(sed -n 's/^f40_size=//p' <<<"$layout")
[ -n "$offset" ] && [ -n "$size" ] || die "no layout from the image writer"
export KXHD0=$work/disk.img
unset KXCWD || true

kx_cat() { "$bin/kxcat" hd1:/f40 >/dev/null; }
kx_cp() { "$bin/kxcp" hd1:/f40 "$work/kx.out"; }
dd_null() {
  dd if="$work/disk.img" of=/dev/null bs=128K iflag=skip_bytes,count_bytes skip="$offset" count="$size" status=none
}
dd_file() {
  dd if="$work/disk.img" of="$work/dd.out" bs=128K iflag=skip_bytes,count_bytes skip="$offset" count="$size" \
    status=none
}
cat_host() { cat "$work/f40.host" >/dev/null; }

say "checking the outputs"
"$bin/kxcat" hd1:/f40 >"$work/got" || die "kxcat failed"
cmp -s "$work/got" "$work/f40.host" || die "kxcat's output differs from the file"
"$bin/kxcat" hd1:/f4 >"$work/got" || die "kxcat failed"
cmp -s "$work/got" "$work/f4.host" || die "kxcat's output differs from the file"
kx_cp || die "kxcp failed"
cmp -s "$work/kx.out" "$work/f40.host" || die "kxcp's copy differs from the file"
rm -f "$work/got"

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# time_pair A B: RUNS alternate runs of both after a warm-up; med_a and med_b in microseconds.
time_pair() {
  local a=$1 b=$2 i t0 t1
  local -a ta=() tb=()
  "$a" && "$b" || die "$a or $b failed"
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME; "$a"; t1=$EPOCHREALTIME
    ta+=($(( ${t1/./} - ${t0/./} )))
    t0=$EPOCHREALTIME; "$b"; t1=$EPOCHREALTIME
    tb+=($(( ${t1/./} - ${t0/./} )))
  done
  med_a=$(median "${ta[@]}")
  med_b=$(median "${tb[@]}")
}

rows=()
row() {
  rows+=("$(awk -v n="$1" -v b="$2" -v a="$med_a" -v c="$med_b" \
    'BEGIN { printf "%-24s %8.2f   %-36s %8.2f   %5.2f", n, a / 1000, b, c / 1000, a / c }')")
}

say "timing"
time_pair kx_cat dd_null
row "kxcat hd1:/f40" "dd of 40 MiB of the image" 
time_pair kx_cat cat_host
row "kxcat hd1:/f40" "cat of the host's copy"
time_pair kx_cp dd_file
row "kxcp hd1:/f40 file" "dd of 40 MiB of the image to a file"

peak_kib() {
  local -a k=()
  local i n=$(( runs < 5 ? runs : 5 ))
  for ((i = 0; i < n; i++)); do
    "$gnu_time" -f %M -o "$work/rss" "$@" >/dev/null || die "$* failed"
    k+=("$(tail -n 1 "$work/rss")")
  done
  median "${k[@]}"
}
say "measuring the peak memory"
rss4=$(peak_kib "$bin/kxcat" hd1:/f4)
rss40=$(peak_kib "$bin/kxcat" hd1:/f40)
rss_cat=$(peak_kib cat "$work/f40.host")

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
echo "kx extraction benchmark: median of $runs runs, warm page cache; times in ms"
echo "machine: ${cpu:-unknown CPU}, $(nproc) cores, Linux $(uname -r)"
echo
printf '%-24s %8s   %-36s %8s   %5s\n' "command" "kx" "baseline" "base" "ratio"
for r in "${rows[@]}"; do echo "$r"; done
echo
echo "peak memory (max RSS, KiB): kxcat 4 MiB file $rss4, kxcat 40 MiB file $rss40 (cat of 40 MiB: $rss_cat)"
