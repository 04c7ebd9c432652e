#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every fuzzer for a bounded
# time, the concurrent tests under ThreadSanitizer and then the whole suite.
set -euo pipefail
cd "$(dirname "$0")"

# Chromium drives the browser end-to-end test.
AGENT_EXTRA_PACKAGES="chromium" bash scripts/install-deps.sh
jobs="$(nproc)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"

# The suppressions name faults inside distribution libraries, not ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:suppressions=$PWD/scripts/asan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Every fuzzer (fuzz/*Fuzzer.cpp, its own clang build with libFuzzer) runs for
# a bounded time from its committed seeds in fuzz/corpus/<snake_name>, up to
# $jobs of them at once; any crash fails the run.
run_fuzzer() {
  local name="$1" corpus work rc=0
  corpus="fuzz/corpus/$(echo "${name%Fuzzer}" | sed -E 's/([a-z0-9])([A-Z])/\1_\2/g' | tr 'A-Z' 'a-z')"
  # New inputs go to a scratch folder; a crashing input is kept in build/fuzz/.
  work="$(mktemp -d)"
  timeout 120 "build/fuzz/fuzz/$name" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build/fuzz/$name-" "$work" "$corpus" >"build/fuzz/$name.log" 2>&1 || rc=$?
  rm -rf "$work"
  echo "$rc" >"build/fuzz/$name.rc"
}
fuzz=0
if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_FUZZ=ON >/dev/null
  cmake --build build/fuzz -j "$jobs"
  names=()
  for src in fuzz/*Fuzzer.cpp; do
    names+=("$(basename "$src" .cpp)")
    rm -f "build/fuzz/${names[-1]}.rc"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_fuzzer "${names[-1]}" &
  done
  wait
  for name in "${names[@]}"; do
    rc="$(cat "build/fuzz/$name.rc" 2>/dev/null || echo 1)"
    if [ "$rc" -eq 0 ]; then
      echo "$name: no crash in 30 s"
    else
      tail -50 "build/fuzz/$name.log" >&2
      echo "$name failed (exit $rc)" >&2
      fuzz=$rc
    fi
  done
else
  echo "clang++ not found: the fuzzers were not run" >&2
fi

# The tests of threads sharing state (label "concurrent") once more, in a
# ThreadSanitizer build of their own that holds only those test programs.
tsan=0
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs"
(cd build/tsan && TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
    ctest -L concurrent --output-on-failure -j "$jobs" --timeout 600) || tsan=$?
[ "$tsan" -eq 0 ] || echo "ThreadSanitizer run failed (exit $tsan)" >&2

# The suite runs last so its summary closes the output.
suite=0
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 600) || suite=$?

[ "$suite" -eq 0 ] && [ "$fuzz" -eq 0 ] && [ "$tsan" -eq 0 ]
