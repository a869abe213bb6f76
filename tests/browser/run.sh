#!/usr/bin/env bash
# The browser end-to-end test: the test backend and nginx (serving the demo page and proxying
# "/ws" on the same origin, plus a second origin), then chromium driven by browser.mjs, which
# starts the gateway itself so that it can kill and restart it.
# Usage: run.sh <kolvanta binary> <test_backend binary>
set -euo pipefail
gateway_bin=$(realpath "$1")
backend_bin=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [[ ! -d "$here/node_modules/playwright-core" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Four ports held open together, so the kernel cannot hand the same one out twice (two servers of
# nginx on one port would make the "foreign" page same-origin).
free_ports() {
  node -e "
    const net = require('net');
    const servers = Array.from({length: $1}, () => net.createServer());
    Promise.all(servers.map((s) => new Promise((ok) => s.listen(0, '127.0.0.1', ok)))).then(() => {
      console.log(servers.map((s) => s.address().port).join(' '));
      servers.forEach((s) => s.close());
    });"
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 never opened" >&2
  return 1
}

read -r backend_port gateway_port page_port foreign_port < <(free_ports 4)

"$backend_bin" --port "$backend_port" >"$work/backend.log" 2>&1 &
pids+=($!)
mkdir "$work/gateway"
cat >"$work/gateway/config.json" <<JSON
{"server": {"Ip": "127.0.0.1", "Port": $gateway_port},
 "gRpc": {"Ip": "127.0.0.1", "Port": $backend_port},
 "stream": {"Enabled": true}}
JSON

mkdir -p "$work/nginx"
"$repo/scripts/nginx_conf.sh" "$work/nginx" "127.0.0.1:$page_port" "$repo/examples/web" \
  "127.0.0.1:$gateway_port" >"$work/nginx/nginx.conf"
# The same page from a second origin, without the proxy: its calls carry a foreign Origin.
sed -i "s|^}$|  server { listen 127.0.0.1:$foreign_port; root $repo/examples/web; }\n}|" "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr >"$work/nginx.log" 2>&1 &
pids+=($!)

wait_port "$backend_port"
wait_port "$page_port"
wait_port "$foreign_port"

status=0
node "$here/browser.mjs" "http://127.0.0.1:$page_port/" "http://127.0.0.1:$foreign_port/" \
  "ws://127.0.0.1:$page_port/ws" "$gateway_bin" "$work/gateway" "$gateway_port" || status=$?
if ((status != 0)); then
  echo "--- gateway log"; cat "$work/gateway.log"
  echo "--- nginx log"; cat "$work/nginx.log"
fi
exit $status
