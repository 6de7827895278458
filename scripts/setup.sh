#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build every target of the project and run its
# tests: the programs and the tests need OpenCV, the max-flow library and GoogleTest; the
# benchmark driver also needs OpenCV's contrib modules. Does nothing when everything is present.
set -euo pipefail
packages=(g++ cmake make pkg-config libopencv-dev libopencv-contrib-dev libmaxflow-dev libgtest-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
# Another apt or dpkg run (an unattended upgrade, say) may hold the package manager's locks: wait
# up to ten minutes for them rather than fail at once. apt-get waits for dpkg's lock by itself;
# update takes the package lists' lock without waiting, so it is retried while that lock is held.
lock_wait=(-o DPkg::Lock::Timeout=600)
waited=0
until update_output=$("${sudo_cmd[@]}" env LC_ALL=C apt-get "${lock_wait[@]}" update -qq 2>&1); do
  if [[ $update_output != *"Could not get lock"* ]] || [ "$waited" -ge 600 ]; then
    printf '%s\n' "$update_output" >&2
    exit 1
  fi
  [ "$waited" -eq 0 ] && echo "Waiting for another process to release the package manager's lock"
  sleep 5
  waited=$((waited + 5))
done
[ -z "$update_output" ] || printf '%s\n' "$update_output"
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y -qq \
  --no-install-recommends "${missing[@]}" >/dev/null
