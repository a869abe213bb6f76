#!/usr/bin/env bash
# Installs what is missing, builds Release binaries, and starts the demo backend, the gateway
# (with examples/config.json) and nginx serving the demo page with "/ws" proxied to the gateway
# on the same origin. It prints the page's URL once all three answer, or says which one did not
# start. Ctrl-C drains the gateway (examples/config.json sets shutdown.DrainTimeout), then stops
# the other two; a second Ctrl-C ends the drain at once. JOBS sets the build's parallelism
# (default: every core). The ports, each movable by a variable:
#   GATEWAY_PORT  the gateway's WebSocket port    (default: server.Port of examples/config.json, 8080)
#   ADMIN_PORT    the gateway's admin listener    (default: admin.Port of examples/config.json, 9090)
#   BACKEND_PORT  the demo backend                (default: gRpc.Port of examples/config.json, 50051)
#   PAGE_PORT     nginx with the demo page        (default: 8000)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh run

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANTA_TESTS=OFF \
  -DKOLVANTA_BENCH=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target kolvanta demo_backend kolvanta-call

page_port=${PAGE_PORT:-8000}
run="$repo/$build/run"
mkdir -p "$run/nginx"
cp examples/config.json "$run/config.json"
flat=$(tr -d ' \n\t' <"$run/config.json")
# port_of <section>: the section's "Port" in config.json.
port_of() { sed -n "s/.*\"$1\":{[^}]*\"Port\":\([0-9]*\).*/\1/p" <<<"$flat"; }
gateway_ip=$(sed -n 's/.*"server":{[^}]*"Ip":"\([^"]*\)".*/\1/p' <<<"$flat")
gateway_port=${GATEWAY_PORT:-$(port_of server)}
admin_port=${ADMIN_PORT:-$(port_of admin)}
backend_port=${BACKEND_PORT:-$(port_of gRpc)}
gateway="$gateway_ip:$gateway_port"
call="$build/examples/kolvanta-call"

# Each child runs in a session of its own, so Ctrl-C reaches this script alone and stop() decides
# the order: the gateway first, which drains while the backend and nginx still serve its calls.
pids=()
gateway_pid=
stop() {
  trap - EXIT
  trap 'kill -TERM "$gateway_pid" 2>/dev/null || true' INT TERM
  if [[ -n $gateway_pid ]] && kill -TERM "$gateway_pid" 2>/dev/null; then
    echo "run.sh: stopping the gateway (Ctrl-C again ends its drain at once)" >&2
    while kill -0 "$gateway_pid" 2>/dev/null; do wait "$gateway_pid" 2>/dev/null || true; done
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

# Something else on a port would answer in our place: each must be free before we start.
for port in "$backend_port" "$gateway_port" "$admin_port" "$page_port"; do
  if ((port != 0)) && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "run.sh: port $port is already in use; stop what listens there, or move ours with" \
      "GATEWAY_PORT, ADMIN_PORT, BACKEND_PORT or PAGE_PORT" >&2
    exit 1
  fi
done

# until_ready <name> <pid> <command...>: waits up to 10 s for the command to succeed while the
# process lives; otherwise says that <name> did not start and exits.
until_ready() {
  local name=$1 pid=$2
  shift 2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "run.sh: the $name is running but does not answer (see its log lines above)" >&2
  else
    echo "run.sh: the $name did not start (see its log lines above)" >&2
  fi
  exit 1
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The demo page over plain HTTP: status 200, not the 403 of a worker that cannot read it.
page_ok() (
  exec 3<>"/dev/tcp/127.0.0.1/$page_port" || exit 1
  printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$page_port" >&3
  read -r -t 2 _ status _ <&3
  [[ $status == 200 ]]
)

setsid "$build/examples/demo_backend" --port "$backend_port" &
pids+=($!)
until_ready "demo backend (port $backend_port)" "$!" accepts "$backend_port"

(cd "$run" && CONFIGURATOR_SERVER_PORT=$gateway_port CONFIGURATOR_ADMIN_PORT=$admin_port \
  CONFIGURATOR_GRPC_SERVERCONFIG_PORT=$backend_port exec setsid "$repo/$build/main/kolvanta") &
gateway_pid=$!
until_ready "gateway (ws://$gateway/ws)" "$gateway_pid" "$call" "ws://$gateway/ws" Echo.say ready

scripts/nginx_conf.sh "$run/nginx" "127.0.0.1:$page_port" "$repo/examples/web" "$gateway" >"$run/nginx/nginx.conf"
setsid nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e stderr &
pids+=($!)
until_ready "nginx (http://127.0.0.1:$page_port/)" "$!" page_ok
until_ready "nginx's proxy to the gateway (ws://127.0.0.1:$page_port/ws)" "${pids[-1]}" \
  "$call" "ws://127.0.0.1:$page_port/ws" Echo.say ready

admin="(off)"
((admin_port != 0)) && admin="http://127.0.0.1:$admin_port/metrics  /healthz  /readyz"
cat <<TXT

  Demo page:      http://127.0.0.1:$page_port/   (WebSocket through nginx on the same origin)
  Gateway:        ws://$gateway/ws   (pid $gateway_pid)
  Admin:          $admin
  Try:            $call ws://$gateway/ws Echo.say hello world
                  $call ws://$gateway/ws Math.add 2 40
  Try a drain:    $call ws://$gateway/ws Clock.sleep 5000
                  and while it waits, Ctrl-C here (or kill -TERM $gateway_pid): the call is
                  answered, then the gateway logs "Drain finished" and exits.
  Try a stream:   $call --stream ws://$gateway/ws Clock.ticks 10 1000
                  (Ctrl-C there cancels it; the demo page opens streams too)
  Ctrl-C stops the gateway (after its drain), the backend and nginx.

TXT
wait -n "$gateway_pid" "${pids[@]}"
