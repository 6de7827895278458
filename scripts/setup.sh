#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project. Does nothing when
# everything is present. Pass extra package names to install them too (the benchmark passes
# libopencv-contrib-dev).
set -euo pipefail
packages=(g++ cmake make pkg-config libopencv-dev libmaxflow-dev libgtest-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
