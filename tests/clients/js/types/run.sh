#!/usr/bin/env bash
# Compiles uses of clients/js/kolvanta.d.ts with TypeScript: without the DOM library, as for
# Node.js or a worker (the declarations must name no DOM type), and with it (the browser's own
# WebSocket must fit the declared constructor). TypeScript comes from package-lock.json.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -x "$here/node_modules/.bin/tsc" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
tsc() {
  "$here/node_modules/.bin/tsc" --noEmit --strict --types --module es2022 \
    --moduleResolution bundler --target es2020 "$@"
}
status=0
tsc --lib es2020 "$here/without_dom.ts" || { echo "FAIL: without the DOM library"; status=1; }
tsc --lib es2020,dom "$here/with_dom.ts" || { echo "FAIL: with the DOM library"; status=1; }
((status == 0)) && echo "PASS"
exit $status
