#!/usr/bin/env bash
# The reliability battery against the service binary: conformance and handshake, abuse cases,
# backend faults under load, and an isolation soak; each bounded in time, each reporting the
# gateway's RSS and open descriptors before and after. Usage:
#   scripts/reliability/run.sh [BUILD] [--quick]
# BUILD defaults to build-rel. --quick runs short versions (the smoke subset of the test command).
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${1:-build-rel}" && pwd)
QUICK=0
[[ "${2:-}" == "--quick" || "${1:-}" == "--quick" ]] && QUICK=1
[[ "${1:-}" == "--quick" ]] && BUILD=$(cd build-rel && pwd)
source scripts/reliability/lib.sh

ABUSE="$BUILD/tests/conformance/ws_abuse"
FAILED=0
secs() { if ((QUICK)); then echo "$1"; else echo "$2"; fi; }

# run_case NAME ARGS...: one ws_abuse scenario with the gateway's figures around it.
run_case() {
  local name=$1 before after line
  shift
  before=$(proc_stats "$GATEWAY_PID")
  line=$("$ABUSE" --port "$GATEWAY_PORT" --scenario "$name" "$@") || FAILED=1
  sleep 0.5
  after=$(proc_stats "$GATEWAY_PID")
  echo "$line"
  echo "    gateway before: $before; after: $after"
  if ! own_child "$GATEWAY_PID"; then
    echo "    the gateway died"
    FAILED=1
  fi
}

# Waits up to 5 s for the gateway's descriptors to come back to BASE (+2 for timing).
settle_fds() {
  local base=$1 i fds
  for ((i = 0; i < 50; i++)); do
    fds=$(proc_fds "$GATEWAY_PID")
    ((fds <= base + 2)) && break
    sleep 0.1
  done
  echo "    descriptors: baseline $base, now $fds"
  ((fds <= base + 2)) || FAILED=1
}

start_backend
start_gateway "$BACKEND_PORT"
echo "== gateway pid $GATEWAY_PID on port $GATEWAY_PORT, backend on $BACKEND_PORT: $(proc_stats "$GATEWAY_PID")"

echo "== conformance and handshake"
"$BUILD/tests/conformance/ws_conformance" --port "$GATEWAY_PORT" --profile gateway || FAILED=1
"$BUILD/tests/conformance/handshake_matrix" --port "$GATEWAY_PORT" || FAILED=1
start_echo echo --read-limit 1048576
"$BUILD/tests/conformance/ws_conformance" --port "$ECHO_PORT" --profile echo || FAILED=1

# The first backend call opens the gRPC client's own descriptors; the baseline is taken after.
BASE_FDS=$(proc_fds "$GATEWAY_PID")
echo "== abuse (baseline $(proc_stats "$GATEWAY_PID"))"
run_case huge-length
run_case endless-fragments --seconds "$(secs 2 5)"
run_case ping-flood --seconds "$(secs 2 10)"
run_case no-read --seconds "$(secs 2 10)" --method Test.big --param 65536
run_case no-pong --seconds "$(secs 2 12)"
run_case silent-after-violation --seconds "$(secs 2 10)"
run_case partial-handshake --connections "$(secs 50 500)" --seconds "$(secs 1 5)"
run_case deep-json
run_case connect-drop --connections "$(secs 500 10000)" --seconds 60
settle_fds "$BASE_FDS"
CPU_BEFORE=$(proc_cpu "$GATEWAY_PID")
sleep 2
CPU_AFTER=$(proc_cpu "$GATEWAY_PID")
echo "    idle CPU after abuse: $((CPU_AFTER - CPU_BEFORE)) ticks in 2 s"

echo "== backend faults under load"
run_case load --clients 8 --seconds "$(secs 2 5)"
# The backend killed and restarted during a load run: replies are results or the documented
# error, none lost or out of order, and calls succeed again without restarting the gateway.
"$ABUSE" --port "$GATEWAY_PORT" --scenario load --clients 8 --seconds "$(secs 4 10)" >"$WORK_DIR/restart.txt" &
LOAD_PID=$!
sleep "$(secs 1 3)"
stop_pid "$BACKEND_PID"
sleep "$(secs 1 2)"
start_backend "$BACKEND_PORT"
wait "$LOAD_PID" || FAILED=1
echo "backend restart: $(cat "$WORK_DIR/restart.txt")"
run_case load --clients 8 --seconds 2 --method Test.echo
run_case load --clients 4 --seconds "$(secs 2 5)" --method Test.sleep --param 200
run_case load --clients 4 --seconds 2 --method Test.status --param 3
run_case load --clients 2 --seconds 2 --method Test.big --param 5000000
run_case load --clients 4 --seconds 2 --method Test.garbage
settle_fds "$BASE_FDS"

echo "== isolation soak"
ULIMIT=$(ulimit -n)
CONNS=$(secs 500 $((ULIMIT > 12000 ? 10000 : ULIMIT / 2 - 100)))
run_case soak --connections "$CONNS" --clients 16 --seconds "$(secs 3 30)"
echo "    peak RSS: $(proc_hwm "$GATEWAY_PID") KiB"
settle_fds "$BASE_FDS"

echo "== descriptor exhaustion (ulimit -n 256)"
if grep -q '^KOLVANTA_SANITIZE:STRING=.\+' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  # The sanitizers' runtime probes memory through a pipe of its own (UBSan's vptr check does so
  # on every cache miss); with no descriptor left it reports valid objects as invalid.
  echo "    skipped in a sanitizer build: the sanitizer runtime itself needs free descriptors"
else
  stop_pid "$GATEWAY_PID"
  GATEWAY_ULIMIT=256 start_gateway "$BACKEND_PORT"
  # Same binary and configuration: the descriptors must come back to the first gateway's baseline.
  echo "gateway $GATEWAY_PID: $(proc_stats "$GATEWAY_PID")"
  "$ABUSE" --port "$GATEWAY_PORT" --scenario connections --connections 400 --seconds "$(secs 3 10)" >"$WORK_DIR/fd.txt" &
  HOLD=$!
  sleep "$(secs 2 8)"
  c0=$(proc_cpu "$GATEWAY_PID")
  sleep 1
  c1=$(proc_cpu "$GATEWAY_PID")
  echo "    while flooded: $(proc_stats "$GATEWAY_PID"), CPU $((c1 - c0)) ticks in 1 s"
  wait "$HOLD"
  tail -1 "$WORK_DIR/fd.txt"
  settle_fds "$BASE_FDS"
  run_case load --clients 4 --seconds 1
fi

REPORTS=$(sanitizer_reports)
echo "$REPORTS" | head -n -1
echo "sanitizer reports: $(echo "$REPORTS" | tail -1)"
[[ "$(echo "$REPORTS" | tail -1)" == 0 ]] || FAILED=1
if ((FAILED)); then
  # The work directory goes at exit: what the processes logged is kept in the output instead.
  for log in "$WORK_DIR"/*.err "$WORK_DIR"/gateway-*/err; do
    [[ -s "$log" ]] || continue
    echo "--- ${log#"$WORK_DIR"/}, last 40 lines"
    tail -n 40 "$log"
  done
  echo "reliability: FAILED"
  exit 1
fi
echo "reliability: all held"
