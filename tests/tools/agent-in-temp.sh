# Sourced by the probe runners: one agent in a temp folder of its own
# (certificate, settings that send nothing out), started and waited for
# until its player ports listen. Sets `work` and `pid`; the folder goes and
# the agent is killed when the runner exits.
#   start_agent AGENT_BINARY [VAR=VALUE...]   (extra environment for the agent)
start_agent() {
  local agent="$1"
  shift
  local tools
  tools="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  ip link set lo up
  work="$(mktemp -d)"
  trap 'kill -9 "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  bash "$tools/../../scripts/make-cert.sh" "$work" >/dev/null 2>&1
  mkdir -p "$work/home"
  cat >"$work/config.yaml" <<YAML
ws:
  port: 33234
wss:
  port: 33235
shutdown:
  idle_timeout_seconds: 600
collector:
  production_domain: http://127.0.0.1:1
  test_domain: http://127.0.0.1:1
YAML
  (cd "$work" && exec env HOME="$work/home" "$@" "$agent" >"$work/out.log" 2>"$work/err.log") &
  pid=$!
  for _ in $(seq 100); do
    grep -q "Starting WebSocket and Secure WebSocket server" "$work/out.log" 2>/dev/null && break
    sleep 0.1
  done
}
