#!/usr/bin/env bash
# Builds the project with the benchmark driver and runs it on the shared pairs with ground truth
# and on any pair folders given on the command line (each: two frames and one .flo).
#   bench/run.sh [pair folder]...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data="$root/../shared/data"

"$root/scripts/setup.sh" libopencv-contrib-dev
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j3 --target flow_bench stravelle

folders=()
for pair in middlebury/RubberWhale middlebury/Venus middlebury/Dimetrodon yosemite; do
  [ -d "$data/$pair" ] && folders+=("$data/$pair")
done
folders+=("$@")
if [ ${#folders[@]} -eq 0 ]; then
  echo "No pair folders: $data is missing and none were given." >&2
  exit 1
fi
exec "$root/build/bin/flow_bench" --stravelle "$root/build/bin/stravelle" "${folders[@]}"
