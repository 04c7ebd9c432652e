#!/usr/bin/env bash
# The relay tree over emulated wide-area links (bench/RelayTreeWanBench).
# Runs outside CI, as root: it installs iptables and libnetfilter-queue-dev
# when missing, compiles the wanem emulator (bench/wanem/wanem.c), builds a
# Release agent and the benchmark, and runs it (in a network namespace of
# its own, which it makes itself). Arguments go to the benchmark, e.g.
#   bench/wan-lab.sh --configs=table --runs=3 --measure=45
#   bench/wan-lab.sh --configs=loss --cc=cubic --baseline=4
# except --busy[=N]: the run on a busy machine, N processes (default: all
# cores but two) each spinning a core at normal priority for the whole run
# (stress-ng, installed when missing), beside whatever else runs.
# Environment: BUILD_DIR (default build/rel), JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "wan-lab.sh needs root (network namespace, iptables, NFQUEUE)" >&2
  exit 1
fi

busy=0
args=()
for a in "$@"; do
  case "$a" in
    --busy) busy=$(( $(nproc) > 2 ? $(nproc) - 2 : 1 )) ;;
    --busy=*) busy="${a#--busy=}" ;;
    *) args+=("$a") ;;
  esac
done
extra="iptables libnetfilter-queue-dev"
[ "$busy" -gt 0 ] && extra="$extra stress-ng"
AGENT_EXTRA_PACKAGES="$extra" bash scripts/install-deps.sh

build="${BUILD_DIR:-build/rel}"
mkdir -p "$build/lab"
gcc -O2 -o "$build/lab/wanem" bench/wanem/wanem.c -lnetfilter_queue -lnfnetlink -lm

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target VOZARUVAroduzez RelayTreeWanBench

if [ "$busy" -eq 0 ]; then
  exec "$build/bench/RelayTreeWanBench" --wanem="$build/lab/wanem" "${args[@]}"
fi

stress-ng --cpu "$busy" --cpu-method matrixprod --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT
echo "busy: $busy processes spinning a core each (stress-ng, pid $load)"
"$build/bench/RelayTreeWanBench" --wanem="$build/lab/wanem" "${args[@]}"
