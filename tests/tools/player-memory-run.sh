#!/usr/bin/env bash
# Runs inside a fresh network namespace (hostile-probe.sh starts it so): for
# each size and count, a fresh agent in a temp folder, then that many
# players that each send a message of that size but its last 16 bytes and
# hold them back, while another player's 6 KB requests and a new player's
# are timed and the agent's VmRSS is sampled, until the agent has ended
# every holder. Prints the probe's figures and the agent's log lines.
#   player-memory-run.sh AGENT_BINARY [COUNTS] [SIZES] [tls]
set -euo pipefail
agent="$(realpath "$1")"
counts="${2:-15 40 200}"
sizes="${3:-60000 1048576 15728640}"
tls="${4:-}"
port=33234
[ "$tls" = tls ] && port=33235
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/agent-in-temp.sh"
lines() { grep -c -- "$1" "$work/out.log" || true; }
for size in $sizes; do
  for players in $counts; do
    start_agent "$agent"
    sleep 2
    python3 "$here/player_probe.py" holdback "$port" "$players" "$size" $tls --pid "$pid"
    echo "  agent's lines: stalled $(lines '메시지 수신 정지'), ended to make room $(lines '수신 메모리 한도 초과'), waited for room $(lines '수신 메모리 한도 도달'), oversized $(lines '버퍼 크기 초과')"
    kill -INT "$pid"
    wait "$pid" || true
    rm -rf "$work"
  done
done
