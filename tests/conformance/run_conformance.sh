#!/usr/bin/env bash
# The fast conformance and handshake batteries of the test command. Usage:
#   run_conformance.sh BUILD echo     the echo server built from the server library
#   run_conformance.sh BUILD gateway  the service binary with its defaults, over the test backend
set -euo pipefail
BUILD=$(cd "$1" && pwd)
source "$(dirname "$0")/../../scripts/reliability/lib.sh"

case "$2" in
  echo)
    start_echo echo --read-limit 1048576
    "$BUILD/tests/conformance/ws_conformance" --port "$ECHO_PORT" --profile echo
    ;;
  gateway)
    start_backend
    start_gateway "$BACKEND_PORT"
    status=0
    "$BUILD/tests/conformance/ws_conformance" --port "$GATEWAY_PORT" --profile gateway || status=1
    "$BUILD/tests/conformance/handshake_matrix" --port "$GATEWAY_PORT" || status=1
    own_child "$GATEWAY_PID" || { echo "the gateway died"; status=1; }
    reports=$(sanitizer_reports)
    echo "$reports" | head -n -1
    echo "sanitizer reports: $(echo "$reports" | tail -1)"
    [[ "$(echo "$reports" | tail -1)" == 0 ]] || status=1
    exit $status
    ;;
  *)
    echo "unknown battery $2" >&2
    exit 2
    ;;
esac
