#!/usr/bin/env bash
# Installs the Debian 12 packages the agent and its tests need, only those
# that are missing. Quiet unless it has something to install.
set -euo pipefail

PACKAGES=(
  g++ libtsan2 clang libclang-rt-14-dev lld cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libyaml-cpp-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libminiupnpc-dev
  libgtest-dev libgmock-dev libbenchmark-dev openssl
  # The UPnP tests run a real gateway in network namespaces of their own.
  iproute2 nftables miniupnpd miniupnpd-nftables miniupnpc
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
# miniupnpd is only run by the tests, on their own namespaces: the package
# must neither start its service nor be set up on this machine's interfaces.
echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

if [ -e /etc/init.d/miniupnpd ]; then
  update-rc.d miniupnpd disable >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then
    systemctl disable --now miniupnpd >/dev/null 2>&1 || true
  fi
  # The package guesses the external interface from the default route.
  if [ -f /etc/miniupnpd/miniupnpd.conf ]; then
    sed -ri 's/^\s*(ext_ifname|listening_ip)=/#&/' /etc/miniupnpd/miniupnpd.conf
  fi
fi
