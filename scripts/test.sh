#!/usr/bin/env bash
# Builds kx and runs every test. Usage: scripts/test.sh [build-dir] [extra cmake options...]
# KX_SANITIZE=ON in the environment builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

have_gtest() {
  [ -f /usr/include/gtest/gtest.h ] && { [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -f /usr/lib/libgtest.a ] ||
    [ -f /usr/src/googletest/CMakeLists.txt ]; }
}
if ! have_gtest; then
  echo "GoogleTest is missing: installing Debian's libgtest-dev" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y libgtest-dev || { $sudo apt-get update && $sudo apt-get install -y libgtest-dev; }
fi

# The libraries of the VM disk formats and qemu-img, which the tests convert the corpus with.
vm_packages=()
for pc in libqcow libvhdi libvmdk libbfio; do
  pkg-config --exists "$pc" 2>/dev/null || vm_packages+=("$pc-dev")
done
pkg-config --exists zlib 2>/dev/null || vm_packages+=(zlib1g-dev)
command -v pkg-config >/dev/null || vm_packages+=(pkg-config)
[ -x /usr/bin/qemu-img ] || vm_packages+=(qemu-utils)
if [ ${#vm_packages[@]} -gt 0 ]; then
  echo "installing Debian's ${vm_packages[*]} for the VM disk formats and their tests" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y "${vm_packages[@]}" || { $sudo apt-get update && $sudo apt-get install -y "${vm_packages[@]}"; }
fi
# The libraries of the disk image containers and the tools the tests pack images with.
container_packages=()
[ -f /usr/include/libdsk.h ] || container_packages+=(libdsk4-dev)
command -v dsktrans >/dev/null || container_packages+=(libdsk-utils)
[ -f /usr/include/archive.h ] || container_packages+=(libarchive-dev)
command -v 7z >/dev/null || container_packages+=(p7zip-full)
command -v zip >/dev/null || container_packages+=(zip)
command -v xz >/dev/null || container_packages+=(xz-utils)
command -v zstd >/dev/null || container_packages+=(zstd)
command -v bzip2 >/dev/null || container_packages+=(bzip2)
# kxmount's library, and the mount helper of its tests.
[ -f /usr/include/fuse3/fuse_lowlevel.h ] || container_packages+=(libfuse3-dev)
command -v fusermount3 >/dev/null || container_packages+=(fuse3)
if ((${#container_packages[@]})); then
  echo "installing what the container formats and their tests need: ${container_packages[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y "${container_packages[@]}" ||
    { $sudo apt-get update && $sudo apt-get install -y "${container_packages[@]}"; }
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DKX_TESTS=ON -DKX_SANITIZE="${KX_SANITIZE:-OFF}" "$@"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs"
