#!/usr/bin/env bash
# Runs the README's first command (build the tools, run them on the sample) in a fresh clone of
# this repository, on this machine made to look like a Debian machine with only g++ and cmake:
# in a private mount namespace, empty file systems lie over every directory and file that
# GoogleTest's Debian packages install. The clone is of the last commit (HEAD).
# Needs git, unshare and mount (util-linux), and root or unprivileged user namespaces.
#
# Usage: scripts/readme-first-command.sh
set -euo pipefail
say() { printf '%s\n' "$*" >&2; }

if [[ ${1:-} != --hidden ]]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/kx-first-command-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  git clone -q "$root" "$work/kx"
  if unshare -m true 2>/dev/null; then
    hide=(unshare -m)
  elif unshare -r -m true 2>/dev/null; then
    hide=(unshare -r -m)
  else
    say "readme-first-command: unshare -m is not permitted here, so GoogleTest cannot be hidden"
    exit 1
  fi
  "${hide[@]}" bash "$0" --hidden "$work/kx"
  exit
fi

clone=$2
# What the GoogleTest packages put in place, and the places they put it, gone from view.
paths=(/usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/src/gtest /usr/src/gmock
  /usr/lib/x86_64-linux-gnu/cmake/GTest /usr/lib/cmake/GTest)
if command -v dpkg >/dev/null; then
  for pkg in libgtest-dev libgmock-dev googletest; do
    while IFS= read -r f; do paths+=("$f"); done < <(dpkg -L "$pkg" 2>/dev/null | grep -E 'gtest|gmock|googletest|GTest' || true)
  done
fi
# The VM disk formats' libraries too: without them the build turns their formats off.
vm_libs=(libqcow-dev libvhdi-dev libvmdk-dev libbfio-dev)
if command -v dpkg >/dev/null; then
  for pkg in "${vm_libs[@]}"; do
    while IFS= read -r f; do paths+=("$f"); done < <(dpkg -L "$pkg" 2>/dev/null | grep -E '\.(h|pc|so|a)$' || true)
  done
fi
hidden=0
for p in "${paths[@]}"; do
  if [[ -d $p && ! -L $p ]]; then
    mount -t tmpfs -o size=1m kx-hidden "$p" && hidden=$((hidden + 1))
  elif [[ -f $p && ! -L $p ]]; then
    mount --bind /dev/null "$p" && hidden=$((hidden + 1))
  fi
done
for probe in /usr/include/gtest/gtest.h /usr/src/googletest/CMakeLists.txt /usr/lib/x86_64-linux-gnu/libgtest.a \
  /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake; do
  [[ -s $probe ]] && { say "readme-first-command: $probe is still there"; exit 1; }
done
say "GoogleTest hidden ($hidden places); the README's first command in $clone:"

# The command as the README writes it: the lines after "# 1." up to "# 2.", comments left out.
command=$(awk '/^# 1\./ { on = 1; next } on && (/^# 2\./ || /^```/) { exit } on && NF && !/^#/ { print }' "$clone/README.md")
[[ -n $command ]] || { say "readme-first-command: no first command in the README"; exit 1; }
printf '%s\n' "$command" >&2
cd "$clone"
bash -euo pipefail -c "$command" >"$clone/out.txt" 2>"$clone/err.txt" || {
  cat "$clone/out.txt" "$clone/err.txt" >&2
  say "readme-first-command: the first command failed"
  exit 1
}
cat "$clone/out.txt"
grep -q 'GoogleTest not found: the tests are left out' "$clone/err.txt" "$clone/out.txt" ||
  { say "readme-first-command: cmake did not report the tests left out"; exit 1; }
grep -q '^Minix V[12] Filesystem fd0 ' "$clone/out.txt" || { say "readme-first-command: no superblock report"; exit 1; }
grep -q 'kx formats off (library not found): qcow2, VMDK, VHD, VHDX' "$clone/err.txt" "$clone/out.txt" ||
  { say "readme-first-command: cmake did not report the VM disk formats off"; exit 1; }
say "readme-first-command: built and ran without GoogleTest and the VM disk libraries"
