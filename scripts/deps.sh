#!/usr/bin/env bash
# Installs the build and test dependencies on a fresh Debian machine (needs root; idempotent).
set -euo pipefail
# pkg-config and man-db: the install tests build against the installed pkg-config file and
# render the installed man page with `man -l`. tinyproxy: the real HTTP proxy of the tunnel tests
# (each test starts its own instance on its own port; a system service it may start is unused).
# openssl: the command makes the TLS tests' certificates and is their independent TLS peer.
# rapidjson-dev: the JSON writer of zarnmonitor's -json output (header-only).
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      libssl-dev openssl zlib1g-dev python3 pkg-config man-db tinyproxy rapidjson-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
