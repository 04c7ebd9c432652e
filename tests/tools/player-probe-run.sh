#!/usr/bin/env bash
# Runs inside a fresh network namespace (hostile-probe.sh starts it so):
# one agent in a temp folder, then hostile and idle players against it.
#   player-probe-run.sh AGENT_BINARY [PLAYERS]
set -euo pipefail
agent="$(realpath "$1")"
players="${2:-1000}"
here="$(cd "$(dirname "$0")" && pwd)"
ulimit -n 8192
. "$here/agent-in-temp.sh"
start_agent "$agent" APP_FORCE_DEBUG=1

fds() { ls "/proc/$pid/fd" | wc -l; }
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
lines() { wc -l <"$work/out.log"; }

python3 "$here/player_probe.py" deep 33234 100000
kill -0 "$pid" && echo "agent alive after the deep messages; refusals logged: $(grep -c 'JSON 파싱 오류: .*nesting deeper than 64 levels' "$work/out.log")"

base_fds=$(fds)
fifo="$work/hold"
mkfifo "$fifo"
python3 "$here/player_probe.py" idle 33234 "$players" <"$fifo" &
probe=$!
exec 3>"$fifo"
for _ in $(seq 600); do [ "$(grep -c 'createBroad 실행' "$work/out.log")" -ge $((players + 2)) ] && break; sleep 0.1; done
sleep 3
held_fds=$(fds)
echo "descriptors: $base_fds before, $held_fds with $players players: $(( (held_fds - base_fds) )) for $players sessions"
c0=$(cpu); l0=$(lines); sleep 10; c1=$(cpu); l1=$(lines)
tick=$(getconf CLK_TCK)
echo "idle 10 s with $players players: $(awk -v a="$c0" -v b="$c1" -v t="$tick" 'BEGIN{printf "%.1f%% of a core", (b-a)/t/10*100}'), $((l1 - l0)) log lines"
echo "bind-storm lines: $(grep -c 'ListenSocket 시작 실패' "$work/out.log"); alive checks: $(grep -c 'AliveCheck 호출' "$work/out.log")"
t0=$(date +%s%N)
kill -INT "$pid"
wait "$pid" || true
t1=$(date +%s%N)
echo "SIGINT with $players players connected: ended in $(( (t1 - t0) / 1000000 )) ms"
exec 3>&-
wait "$probe" || true
echo "log lines in all: $(lines)"
