#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose: "run" (build and start) or
# "test" (build and run every test). Installs nothing when all are there.
set -euo pipefail

run_packages=(cmake g++ ninja-build pkg-config libboost-dev libgrpc++-dev libprotobuf-dev
  protobuf-compiler protobuf-compiler-grpc libyaml-cpp-dev libtomlplusplus-dev libssl-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang-14 clang-format haproxy
  libclang-rt-14-dev prometheus)

wanted=("${run_packages[@]}")
if [[ "${1:-run}" == "test" ]]; then wanted+=("${test_packages[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Programs that may come from elsewhere than Debian's packages count when they are on PATH.
command -v nginx >/dev/null || missing+=(nginx-light)
if [[ "${1:-run}" == "test" ]]; then
  command -v chromium >/dev/null || missing+=(chromium)
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
