#!/usr/bin/env bash
# Installs the Debian 12 packages the agent and its tests need, only those
# that are missing. Quiet unless it has something to install.
set -euo pipefail

PACKAGES=(
  g++ libtsan2 clang libclang-rt-14-dev cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libyaml-cpp-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libminiupnpc-dev
  libgtest-dev libgmock-dev libbenchmark-dev openssl
  ${AGENT_EXTRA_PACKAGES:-}
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
