#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, sources compiled in batches; the fuzzers
# come from the same build),
# runs every fuzzer for a bounded total time, the concurrent tests under
# ThreadSanitizer (clang, a build of their own) and then the whole suite. Warnings are errors in both builds.
set -euo pipefail
cd "$(dirname "$0")"
start=$SECONDS

# Chromium drives the browser end-to-end test.
AGENT_EXTRA_PACKAGES="chromium" bash scripts/install-deps.sh
jobs="$(nproc)"

CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_UNITY=ON \
    -DAGENT_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
echo "sanitizer build done after $((SECONDS - start)) s"

# The suppressions name faults inside distribution libraries, not ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:suppressions=$PWD/scripts/asan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Every fuzzer (fuzz/*Fuzzer.cpp) runs from its committed seeds in
# fuzz/corpus/<snake_name>, $jobs at once, all of them within about
# $FUZZ_SECONDS (each gets its share, at least 10 s); any crash fails the run.
FUZZ_SECONDS="${FUZZ_SECONDS:-120}"
mkdir -p build/asan/fuzz-runs
run_fuzzer() {
  local name="$1" seconds="$2" corpus work rc=0
  corpus="fuzz/corpus/$(echo "${name%Fuzzer}" | sed -E 's/([a-z0-9])([A-Z])/\1_\2/g' | tr 'A-Z' 'a-z')"
  # New inputs go to a scratch folder; a crashing input is kept in build/asan/fuzz-runs/.
  work="$(mktemp -d)"
  timeout $((seconds + 90)) "build/asan/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build/asan/fuzz-runs/$name-" "$work" "$corpus" >"build/asan/fuzz-runs/$name.log" 2>&1 || rc=$?
  rm -rf "$work"
  echo "$rc" >"build/asan/fuzz-runs/$name.rc"
}
names=()
for src in fuzz/*Fuzzer.cpp; do names+=("$(basename "$src" .cpp)"); done
share=$(( FUZZ_SECONDS * jobs / ${#names[@]} ))
[ "$share" -ge 10 ] || share=10
fuzz=0
for name in "${names[@]}"; do
  rm -f "build/asan/fuzz-runs/$name.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_fuzzer "$name" "$share" &
done
wait
for name in "${names[@]}"; do
  rc="$(cat "build/asan/fuzz-runs/$name.rc" 2>/dev/null || echo 1)"
  if [ "$rc" -eq 0 ]; then
    echo "$name: no crash in $share s"
  else
    tail -50 "build/asan/fuzz-runs/$name.log" >&2
    echo "$name failed (exit $rc)" >&2
    fuzz=$rc
  fi
done
echo "fuzzers done after $((SECONDS - start)) s"

# The tests of threads sharing state (label "concurrent") once more, in a
# ThreadSanitizer build of their own that holds only those tests.
tsan=0
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_TSAN=ON -DAGENT_WERROR=ON -DAGENT_UNITY=ON \
    >/dev/null
cmake --build build/tsan -j "$jobs"
# Without address-space randomisation: this ThreadSanitizer runtime cannot
# map its shadow on kernels that randomise with more bits.
(cd build/tsan && TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
    setarch "$(uname -m)" -R ctest -L concurrent --output-on-failure -j "$jobs" --timeout 600) || tsan=$?
[ "$tsan" -eq 0 ] || echo "ThreadSanitizer run failed (exit $tsan)" >&2
echo "ThreadSanitizer run done after $((SECONDS - start)) s"

# The suite runs last so its summary closes the output. Most tests wait on
# sockets and timers more than they compute: half again as many as there
# are cores keep the cores busy.
suite=0
(cd build/asan && ctest --output-on-failure -j "$((jobs * 3 / 2))" --timeout 600) || suite=$?
echo "test.sh took $((SECONDS - start)) s"

[ "$suite" -eq 0 ] && [ "$fuzz" -eq 0 ] && [ "$tsan" -eq 0 ]
