#!/usr/bin/env bash
# Prints examples/nginx.conf.in filled in: nginx_conf.sh <prefix dir> <listen host:port>
# <web root> <gateway host:port>... (one upstream server line per gateway).
set -euo pipefail
(($# >= 4)) || { echo "usage: $0 <prefix> <listen> <web root> <gateway>..." >&2; exit 2; }
prefix=$1 listen=$2 root=$3
shift 3
upstream=""
for gateway in "$@"; do upstream+="    server $gateway max_fails=1 fail_timeout=2s;\n"; done
user=""
[[ $(id -u) -eq 0 ]] && user="user root;"
client_js=$(cd "$(dirname "$0")/../clients/js" && pwd)/kolvanta.js
sed -e "s|@PREFIX@|$prefix|g" -e "s|@LISTEN@|$listen|" -e "s|@WEB_ROOT@|$root|" \
    -e "s|@CLIENT_JS@|$client_js|" \
    -e "s|^@USER@$|$user|" -e "s|^@UPSTREAM@$|${upstream%\\n}|" \
    "$(dirname "$0")/../examples/nginx.conf.in"
