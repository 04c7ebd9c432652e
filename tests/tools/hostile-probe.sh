#!/usr/bin/env bash
# Builds the hostile-peer probe against a Release build (build/rel, with the
# tests) and runs it, and the player probe, each in a network namespace of
# its own. Prints the figures the probes measure.
#   tests/tools/hostile-probe.sh [peers|parents|players|memory|player-memory|all]
# peers: hostile children; parents: hostile and honest parents, each case
# with and without the center's live number (case 1 waits PROBE_WINDOW_S
# seconds, 300 by default, after its burst; the honest time stamps off
# their pace run PROBE_DRIFT_S, 900 by default; the agent is away 300 and
# 660 s, or PROBE_AWAY_S for every wake row; the frame-rate rows take 2 to
# 8 minutes each, 18 of them; the far-ahead rows, 12, up to 4 minutes; the
# creep table, 8, 2 to 8 minutes; many hours in all: use PROBE_JOBS;
# groups: '*HostileParents.*Far*:*HostileParents.*FourSecondsIn*:
# *HostileParents.*EarlyClose*', '*HonestParents.*behind_the_agent*',
# '*CreepingHostileParents.*', '*RateChangingHonestParents.*',
# '*WakingHonestParents.*'; PROBE_FILTER narrows them to a gtest filter,
# PROBE_JOBS runs that many shards side by side, each in a namespace of its
# own); memory: the
# agent's resident memory through frames of every size, bursts and two
# sessions (about 7 minutes; not part of all); player-memory: 15, 40 and
# 200 players holding back the end of messages of 60 KB, 1 MiB and 15 MiB
# while another player's requests are timed (not part of all; about 8
# minutes).
set -euo pipefail
cd "$(dirname "$0")/../.."
what="${1:-all}"
rel=build/rel
cmake -S . -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_BENCH=OFF >/dev/null
cmake --build "$rel" -j4 --target VOZARUVAroduzez HostilePeerProbe MemoryProbe >/dev/null

if [[ "$what" == peers || "$what" == all ]]; then
  unshare -n sh -c "ip link set lo up && $rel/tests/HostilePeerProbe --gtest_filter='-*HostileParents.*:*HonestParents.*'"
fi

if [[ "$what" == parents || "$what" == all ]]; then
  filter="${PROBE_FILTER:-*HostileParents.*:*HonestParents.*}"
  jobs="${PROBE_JOBS:-1}"
  run="ip link set lo up && $rel/tests/HostilePeerProbe --gtest_filter='$filter'"
  if [[ "$jobs" == 1 ]]; then
    unshare -n sh -c "$run"
  else
    out=$(mktemp -d)
    for ((i = 0; i < jobs; i++)); do
      GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i unshare -n sh -c "$run" >"$out/$i" 2>&1 &
    done
    status=0
    for ((i = 0; i < jobs; i++)); do wait -n || status=1; done
    cat "$out"/*
    rm -rf "$out"
    [[ $status == 0 ]]
  fi
fi

if [[ "$what" == players || "$what" == all ]]; then
  unshare -n bash tests/tools/player-probe-run.sh "$rel/VOZARUVAroduzez"
fi

if [[ "$what" == memory ]]; then
  unshare -n sh -c "ip link set lo up && $rel/tests/MemoryProbe"
fi

if [[ "$what" == player-memory ]]; then
  unshare -n bash tests/tools/player-memory-run.sh "$rel/VOZARUVAroduzez"
fi
