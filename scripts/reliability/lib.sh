# Shared helpers of the reliability batteries: start the test servers, the test backend and the
# gateway on loopback ports, report a process's memory and descriptors, stop what was started.
# Source it; BUILD must name a build directory.

STARTED_PIDS=()
WORK_DIR=$(mktemp -d /tmp/kolvanta-rel.XXXXXX)

cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do stop_pid "$pid"; done
  STARTED_PIDS=()
  rm -rf "$WORK_DIR"
}
trap cleanup EXIT

# Number of sanitizer reports in the logs of everything started so far; prints them.
sanitizer_reports() {
  local n
  n=$(cat "$WORK_DIR"/*.err "$WORK_DIR"/gateway-*/err 2>/dev/null |
    grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer')
  if ((n > 0)); then
    grep -hE -A20 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer' \
      "$WORK_DIR"/*.err "$WORK_DIR"/gateway-*/err 2>/dev/null | head -60
  fi
  echo "$n"
}

# Waits up to 10 s for "listening <port>" in FILE; prints the port.
wait_listening() {
  local file=$1 i
  for ((i = 0; i < 200; i++)); do
    if grep -q '^listening ' "$file" 2>/dev/null; then
      awk '/^listening /{print $2; exit}' "$file"
      return 0
    fi
    sleep 0.05
  done
  echo "no 'listening' line in $file" >&2
  return 1
}

# start_logged NAME CMD...: starts CMD with stdout/stderr in $WORK_DIR/NAME.{out,err}; sets PID.
start_logged() {
  local name=$1
  shift
  "$@" >"$WORK_DIR/$name.out" 2>"$WORK_DIR/$name.err" &
  PID=$!
  STARTED_PIDS+=("$PID")
}

# Is PID a child of this shell that has not been waited for? Once a child has ended and been
# reaped, its number may be given to another process, on a busy machine perhaps one of a test
# running beside this one.
own_child() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The fields after the parenthesised command name: state, then the parent's PID.
  local fields=(${stat##*) })
  [[ "${fields[1]}" == "$$" ]]
}

# Kills PID if it is still a child of this shell, waits for it, and forgets it.
stop_pid() {
  if own_child "$1"; then
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
  local pid kept=()
  for pid in "${STARTED_PIDS[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
  STARTED_PIDS=("${kept[@]}")
}

# start_echo MODE [ARGS...]: the conformance test server; sets ECHO_PID and ECHO_PORT.
start_echo() {
  local mode=$1
  shift
  start_logged "echo-$mode" "$BUILD/tests/conformance/conformance_echo_server" --mode "$mode" "$@"
  ECHO_PID=$PID
  ECHO_PORT=$(wait_listening "$WORK_DIR/echo-$mode.out")
}

# start_backend [PORT]: the test backend; sets BACKEND_PID and BACKEND_PORT.
start_backend() {
  start_logged backend "$BUILD/tests/support/test_backend" --port "${1:-0}"
  BACKEND_PID=$PID
  BACKEND_PORT=$(wait_listening "$WORK_DIR/backend.out")
}

# Is something accepting on 127.0.0.1:PORT?
port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# start_gateway BACKEND_PORT [WEBSOCKET_JSON]: the service binary in its own directory with a
# config.json on a free port (a few random tries), under GATEWAY_ULIMIT descriptors when set;
# sets GATEWAY_PID and GATEWAY_PORT.
start_gateway() {
  local backend=$1 websocket=${2:-"{}"} try port dir
  for ((try = 0; try < 8; try++)); do
    port=$((20000 + RANDOM % 40000))
    port_open "$port" && continue
    dir="$WORK_DIR/gateway-$port"
    mkdir -p "$dir"
    cat >"$dir/config.json" <<JSON
{
  "server": {"Ip": "127.0.0.1", "Port": $port},
  "websocket": $websocket,
  "gRpc": {"Ip": "127.0.0.1", "Port": $backend}
}
JSON
    (cd "$dir" && ulimit -n "${GATEWAY_ULIMIT:-$(ulimit -n)}" && exec "$BUILD/main/kolvanta") \
      >"$dir/out" 2>"$dir/err" &
    GATEWAY_PID=$!
    STARTED_PIDS+=("$GATEWAY_PID")
    GATEWAY_DIR=$dir
    local i
    for ((i = 0; i < 100; i++)); do
      if ! own_child "$GATEWAY_PID"; then break; fi
      if port_open "$port"; then
        GATEWAY_PORT=$port
        return 0
      fi
      sleep 0.05
    done
    stop_pid "$GATEWAY_PID"
  done
  echo "the gateway did not start; last log:" >&2
  cat "$dir/err" >&2
  # "Config error" alone names no cause: the check does, for the same file and limit.
  echo "its config.json, and the check of it:" >&2
  cat "$dir/config.json" >&2
  (cd "$dir" && ulimit -n "${GATEWAY_ULIMIT:-$(ulimit -n)}" &&
    "$BUILD/main/kolvanta" --check-config) >&2 2>&1
  return 1
}

# "rss=<KiB> fds=<count> threads=<count>" of a process.
proc_stats() {
  local pid=$1 rss fds threads
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status" 2>/dev/null)
  threads=$(awk '/^Threads:/{print $2}' "/proc/$pid/status" 2>/dev/null)
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  echo "rss=${rss:-?}KiB fds=${fds} threads=${threads:-?}"
}

proc_fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
proc_rss() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null; }
# Peak RSS in KiB.
proc_hwm() { awk '/^VmHWM:/{print $2}' "/proc/$1/status" 2>/dev/null; }
# CPU time (user + system) in clock ticks.
proc_cpu() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null; }
