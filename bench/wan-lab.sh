#!/usr/bin/env bash
# The relay tree over emulated wide-area links (bench/RelayTreeWanBench).
# Runs outside CI, as root: it installs iptables and libnetfilter-queue-dev
# when missing, compiles the wanem emulator (bench/wanem/wanem.c), builds a
# Release agent and the benchmark, and runs it (in a network namespace of
# its own, which it makes itself). Arguments go to the benchmark, e.g.
#   bench/wan-lab.sh --configs=50/10/1 --runs=3
#   bench/wan-lab.sh --configs=loss --cc=cubic --baseline=4
# Environment: BUILD_DIR (default build/rel), JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "wan-lab.sh needs root (network namespace, iptables, NFQUEUE)" >&2
  exit 1
fi
AGENT_EXTRA_PACKAGES="iptables libnetfilter-queue-dev" bash scripts/install-deps.sh

build="${BUILD_DIR:-build/rel}"
mkdir -p "$build/lab"
gcc -O2 -o "$build/lab/wanem" bench/wanem/wanem.c -lnetfilter_queue -lnfnetlink -lm

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target VOZARUVAroduzez RelayTreeWanBench

exec "$build/bench/RelayTreeWanBench" --wanem="$build/lab/wanem" "$@"
