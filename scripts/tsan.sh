#!/usr/bin/env bash
# Threads reading one drive at once, the tree copy (its worker threads, its marks of new
# files and the handler of the signals that end it) and the mount's daemon (its threads that
# answer the kernel at once) under ThreadSanitizer: a build of what their tests need, those
# tests, interrupted runs among them, and no report from any process, the daemons' included
# (every program of the build writes its reports under tsan/ in it, whoever started it).
# Where ThreadSanitizer cannot run (some kernels map memory where it cannot work), says so
# and passes.
# Usage: scripts/tsan.sh [build-dir]; KX_JOBS in the environment caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
jobs=${KX_JOBS:-$(nproc 2>/dev/null || echo 2)}

# A tiny program first: it runs as it is, or without address randomisation, or not at all.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf '#include <thread>\nint shared;\nint main() { std::thread t([] { shared = 1; }); t.join(); return shared - 1; }\n' \
  >"$probe_dir/probe.cpp"
runner=()
if ! c++ -std=c++20 -fsanitize=thread "$probe_dir/probe.cpp" -o "$probe_dir/probe" -pthread 2>"$probe_dir/err"; then
  echo "tsan: skipped: the compiler builds no ThreadSanitizer program here: $(head -1 "$probe_dir/err")"
  exit 0
fi
if ! "$probe_dir/probe" >/dev/null 2>&1; then
  if command -v setarch >/dev/null && setarch "$(uname -m)" -R "$probe_dir/probe" >/dev/null 2>&1; then
    runner=(setarch "$(uname -m)" -R)
  else
    echo "tsan: skipped: ThreadSanitizer programs do not run on this machine (kernel $(uname -r))"
    exit 0
  fi
fi

cmake -S . -B "$build" -DKX_TESTS=ON -DKX_TSAN=ON -DKX_BENCH=OFF >/dev/null
# kxmount only where libfuse3 was found: its tests are skipped without it.
mount_target=()
if cmake --build "$build" --target help | grep -q '^\.\.\. kxmount$'; then mount_target=(kxmount); fi
cmake --build "$build" -j "$jobs" --target kxcp "${mount_target[@]}" kx_unit_tests kx_e2e_tests
reports="$build/tsan"
rm -rf "$reports"
mkdir -p "$reports"
# The processes the tests start inherit the runner's personality. Left out: the two tests that
# copy under a low limit of descriptors, which ThreadSanitizer's own descriptors and its slowed
# threads take a share of.
status=0
(cd "$build" && "${runner[@]}" ctest --output-on-failure -j "$jobs" -R 'concurrent_reads|tree_copy|tree_corpus|host_target|kxcp_tree|kxcp_killed|Mount\.|MountCorpus|MountConcurrency' \
  -E 'descriptors_r(un|an)_out') || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "tsan: ThreadSanitizer reported the above" >&2
  exit 1
fi
[ "$status" -ne 0 ] || echo "tsan: no report"
exit "$status"
