#!/usr/bin/env bash
# Installs what is missing, builds Release binaries, and starts the demo backend, the gateway
# (with examples/config.json) and nginx serving the demo page with "/ws" proxied to the gateway
# on the same origin. It prints the page's URL once all three answer, or says which one did not
# start. Ctrl-C stops all three. JOBS sets the build's parallelism (default: every core).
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
gateway=$(sed -n 's/.*"server":{[^}]*"Ip":"\([^"]*\)"[^}]*"Port":\([0-9]*\).*/\1:\2/p' <<<"$flat")
backend_port=$(sed -n 's/.*"gRpc":{[^}]*"Port":\([0-9]*\).*/\1/p' <<<"$flat")
call="$build/examples/kolvanta-call"

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

# Something else on a port would answer in our place: each must be free before we start.
for port in "$backend_port" "${gateway##*:}" "$page_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "run.sh: port $port is already in use; stop what listens there (or set PAGE_PORT for the page)" >&2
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

"$build/examples/demo_backend" --port "$backend_port" &
pids+=($!)
until_ready "demo backend (port $backend_port)" "$!" accepts "$backend_port"

(cd "$run" && exec "$repo/$build/main/kolvanta") &
pids+=($!)
until_ready "gateway (ws://$gateway/ws)" "$!" "$call" "ws://$gateway/ws" Echo.say ready

scripts/nginx_conf.sh "$run/nginx" "127.0.0.1:$page_port" "$repo/examples/web" "$gateway" >"$run/nginx/nginx.conf"
nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e stderr &
pids+=($!)
until_ready "nginx (http://127.0.0.1:$page_port/)" "$!" page_ok
until_ready "nginx's proxy to the gateway (ws://127.0.0.1:$page_port/ws)" "${pids[-1]}" \
  "$call" "ws://127.0.0.1:$page_port/ws" Echo.say ready

cat <<TXT

  Demo page:      http://127.0.0.1:$page_port/   (WebSocket through nginx on the same origin)
  Gateway:        ws://$gateway/ws
  Try:            $call ws://$gateway/ws Echo.say hello world
                  $call ws://$gateway/ws Math.add 2 40
  Ctrl-C stops the backend, the gateway and nginx.

TXT
wait -n "${pids[@]}"
