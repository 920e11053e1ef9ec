#!/usr/bin/env bash
# Installs the Debian packages that building, testing, the demo and the benchmark need (the
# tests copy Debian's WordPress as a real clean site and publish to a real nats-server; the
# benchmark times find and rg), only when one of them is missing. Safe to run again; quiet
# unless it installs.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config
  libre2-dev libfmt-dev nlohmann-json3-dev libzip-dev zlib1g-dev libssl-dev
  libyaml-cpp-dev uuid-dev libnats-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nats-server
  python3 ripgrep time strace php-cli logrotate file groff-base
  clang libclang-rt-14-dev
  wordpress
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
