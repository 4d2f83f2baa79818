#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the data tools need.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libtbb-dev libfftw3-dev
  libsystemd-dev systemd
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-matplotlib python3-pytest python3-prometheus-client
  python3-xarray python3-netcdf4 python3-venv python3-setuptools python3-wheel python3-pip
  chromium
  python3-hypothesis python3-distributed netcdf-bin
  faketime clang-format black flake8 lintian prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
