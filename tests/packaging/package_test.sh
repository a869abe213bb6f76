#!/usr/bin/env bash
# The install rules and the Debian package: files in place, the unit's settings, systemd's own
# check of the unit, and the packaged gateway serving with the packaged configuration.
set -euo pipefail
build=$1
work=$(mktemp -d)
gateway=
cleanup() {
  if [[ -n $gateway ]]; then kill "$gateway" 2>/dev/null || true; wait "$gateway" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The file a unit's Documentation= names, under `root` (empty for the unit's own paths).
documentation_of() { sed -n "s|^Documentation=file://|$2|p" "$1"; }

# systemd's own check, where the tool exists; a unit with a missing program or a bad setting fails.
verify_unit() {
  command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: unit not verified"; return 0; }
  local out
  out=$(systemd-analyze verify "$1" 2>&1) || fail "systemd-analyze verify $1: $out"
  [[ -z $out ]] || fail "systemd-analyze verify $1 complains: $out"
}

echo "== cmake --install into a prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/kolvanta bin/kolvanta-call; do [[ -x $prefix/$f ]] || fail "$f not installed"; done
[[ -f $prefix/etc/kolvanta/config.json ]] || fail "sample configuration not installed"
unit=$prefix/lib/systemd/system/kolvanta.service
grep -qx "ExecStart=$prefix/bin/kolvanta" "$unit" || fail "unit does not start the prefix's binary"
grep -qx "ExecStartPre=$prefix/bin/kolvanta --check-config" "$unit" ||
  fail "unit does not check the configuration with the prefix's binary"
grep -qx "WorkingDirectory=$prefix/etc/kolvanta" "$unit" || fail "unit's working directory"
doc=$(documentation_of "$unit" "")
[[ $doc == "$prefix"/* && -f $doc ]] || fail "unit's Documentation= names $doc, not installed in the prefix"
verify_unit "$unit"

echo "== cpack -G DEB"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
deb=$(ls "$work"/package/kolvanta_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/kolvanta ./usr/bin/kolvanta-call ./etc/kolvanta/config.json \
    ./lib/systemd/system/kolvanta.service; do
  grep -qx -- "$f" <<<"$contents" || fail "package lacks $f"
done
[[ $(dpkg-deb -f "$deb" Package) == kolvanta ]] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libgrpc++ || fail "no dependency on gRPC's library"
info=$work/info
dpkg-deb -e "$deb" "$info"
[[ $(cat "$info/conffiles") == /etc/kolvanta/config.json ]] || fail "config.json is not a conffile"
for script in postinst prerm postrm; do sh -n "$info/$script" || fail "$script does not parse"; done

root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/kolvanta.service
doc=$(documentation_of "$unit" "")
grep -qx -- ".$doc" <<<"$contents" || fail "unit's Documentation= names $doc, which the package lacks"
for line in ExecStart=/usr/bin/kolvanta "ExecStartPre=/usr/bin/kolvanta --check-config" \
    WorkingDirectory=/etc/kolvanta Restart=on-failure KillSignal=SIGTERM DynamicUser=yes \
    NoNewPrivileges=yes ProtectSystem=strict WantedBy=multi-user.target; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
((nofile >= 65536)) || fail "LimitNOFILE=$nofile is low"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
((stop >= 60)) || fail "TimeoutStopSec=${stop}s is shorter than a drain"
config=$root/etc/kolvanta/config.json
setting() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]][sys.argv[3]])' "$config" "$@"; }
drain=$(setting shutdown DrainTimeout)
idle=$(setting gRpc IdleClients)
# A drain that runs out gets a second more to close; systemd kills what is left at TimeoutStopSec.
((drain > 0 && drain + 5 <= stop)) || fail "DrainTimeout=$drain does not fit in TimeoutStopSec=${stop}s"
((idle > 1)) || fail "IdleClients=$idle: every overlapping call would make a backend client"
# The package's own unit, pointed at the extracted tree so its program and directory exist.
sed -e "s|^ExecStart=/usr|ExecStart=$root/usr|" -e "s|^ExecStartPre=/usr|ExecStartPre=$root/usr|" -e "s|^WorkingDirectory=|WorkingDirectory=$root|" \
  "$unit" >"$work/kolvanta.service"
verify_unit "$work/kolvanta.service"

echo "== the packaged gateway with the packaged configuration"
# What the unit's ExecStartPre runs: the packaged configuration passes the check, with no warning.
check=$(cd "$root/etc/kolvanta" && "$root/usr/bin/kolvanta" --check-config 2>&1) ||
  fail "--check-config refuses the packaged configuration: $check"
[[ $check == *"configuration is valid" && $(wc -l <<<"$check") -eq 1 ]] ||
  fail "--check-config on the packaged configuration says more than that it is valid: $check"
port_of() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
main_port=$(port_of)
admin_port=$(port_of)
(cd "$root/etc/kolvanta" && CONFIGURATOR_SERVER_PORT=$main_port CONFIGURATOR_ADMIN_PORT=$admin_port \
  exec "$root/usr/bin/kolvanta" 2>"$work/gateway.log") &
gateway=$!
answer=
for _ in $(seq 100); do
  if answer=$(exec 3<>"/dev/tcp/127.0.0.1/$admin_port" 2>/dev/null &&
      printf 'GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3 && cat <&3); then
    break
  fi
  sleep 0.1
done
grep -q '^HTTP/1.1 200' <<<"$answer" || fail "no /healthz from the packaged gateway: $(cat "$work/gateway.log")"
grep -q "Admin address: 127.0.0.1:$admin_port" "$work/gateway.log" || fail "admin address line"
created=$(grep -c 'Client of GRPC is created$' "$work/gateway.log" || true)
((created == idle)) || fail "$created backend clients made at start, not the configured $idle"

echo "== the packaged configuration drains on SIGTERM"
kill -TERM "$gateway"
for _ in $(seq 100); do kill -0 "$gateway" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gateway" 2>/dev/null && fail "still running 10 s after SIGTERM with no client"
status=0
wait "$gateway" || status=$?
gateway=
((status == 0)) || fail "exit status $status after SIGTERM: $(cat "$work/gateway.log")"
grep -q 'Drain started: 0 clients$' "$work/gateway.log" || fail "no drain: $(cat "$work/gateway.log")"
grep -q 'Drain finished$' "$work/gateway.log" || fail "drain did not finish"
echo "PASS"
