#!/usr/bin/env bash
# Installs what is missing, builds Release binaries, and starts the demo backend, the gateway
# (with examples/config.json) and nginx serving the demo page with "/ws" proxied to the gateway
# on the same origin. Ctrl-C stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh run

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANTA_TESTS=OFF \
  -DKOLVANTA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kolvanta demo_backend kolvanta-call

page_port=${PAGE_PORT:-8000}
run="$repo/$build/run"
mkdir -p "$run/nginx"
cp examples/config.json "$run/config.json"
flat=$(tr -d ' \n\t' <"$run/config.json")
gateway=$(sed -n 's/.*"server":{[^}]*"Ip":"\([^"]*\)"[^}]*"Port":\([0-9]*\).*/\1:\2/p' <<<"$flat")
backend_port=$(sed -n 's/.*"gRpc":{[^}]*"Port":\([0-9]*\).*/\1/p' <<<"$flat")

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

"$build/examples/demo_backend" --port "$backend_port" &
pids+=($!)
(cd "$run" && exec "$repo/$build/main/kolvanta") &
pids+=($!)
sed -e "s|@PREFIX@|$run/nginx|g" -e "s|@LISTEN@|127.0.0.1:$page_port|" \
  -e "s|@WEB_ROOT@|$repo/examples/web|" -e "s|@GATEWAY@|$gateway|" \
  examples/nginx.conf.in >"$run/nginx/nginx.conf"
nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e stderr &
pids+=($!)

sleep 1
cat <<TXT

  Demo page:      http://127.0.0.1:$page_port/   (WebSocket through nginx on the same origin)
  Gateway:        ws://$gateway/ws
  Try:            $build/examples/kolvanta-call ws://$gateway/ws Echo.say hello world
                  $build/examples/kolvanta-call ws://$gateway/ws Math.add 2 40
  Ctrl-C stops the backend, the gateway and nginx.

TXT
wait -n "${pids[@]}"
