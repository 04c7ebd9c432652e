#!/usr/bin/env bash
# Runs inside a fresh network namespace (hostile-probe.sh starts it so): one
# agent in a temp folder, then players that each send a large message but
# its last bytes and hold them back. Prints the agent's VmRSS before, while
# they hold (the most of 5 s of samples), and 10 s after they left.
#   player-memory-run.sh AGENT_BINARY [PLAYERS] [MIB] [tls]
set -euo pipefail
agent="$(realpath "$1")"
players="${2:-40}"
mib="${3:-15}"
tls="${4:-}"
port=33234
[ "$tls" = tls ] && port=33235
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/agent-in-temp.sh"
start_agent "$agent"
rss() { awk '/^VmRSS/{print $2}' "/proc/$pid/status"; }
sleep 2
before=$(rss)

fifo="$work/hold"
mkfifo "$fifo"
python3 "$here/player_probe.py" holdback "$port" "$players" "$mib" $tls <"$fifo" >"$work/probe.out" &
probe=$!
exec 3>"$fifo"
for _ in $(seq 1200); do grep -q "a player beside them" "$work/probe.out" 2>/dev/null && break; kill -0 "$probe" 2>/dev/null || break; sleep 0.1; done
cat "$work/probe.out"
held=0
for _ in $(seq 10); do r=$(rss); [ "$r" -gt "$held" ] && held=$r; sleep 0.5; done
exec 3>&-
wait "$probe" || true
sleep 10
after=$(rss)
echo "agent VmRSS (KiB): before $before; $players players holding back the end of $mib MiB messages $held ($(( (held - before) / 1024 )) MiB more); 10 s after they left $after"
echo "receive waits logged: $(grep -c '수신 메모리 한도 도달' "$work/out.log" || true); oversized logged: $(grep -c '버퍼 크기 초과' "$work/out.log" || true)"
kill -INT "$pid"
wait "$pid" || true
