#!/usr/bin/env bash
# Builds the project with the benchmark driver and runs it on the pair folders given on the command
# line (each: two frames and one .flo) and, where it stands beside the repository, on the build
# machines' read-only ../shared/data.
#   bench/run.sh [--quick] [pair folder]...
# --quick runs only stravelle (all cores and one core) and DeepFlow, for the time ratios.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data="$root/../shared/data"

options=()
extra=()
for arg in "$@"; do
  case "$arg" in
    --quick) options+=("$arg") ;;
    -h | --help)
      echo "usage: bench/run.sh [--quick] [pair folder]..."
      exit 0
      ;;
    -*)
      echo "bench/run.sh: unknown option $arg (usage: bench/run.sh [--quick] [pair folder]...)" >&2
      exit 2
      ;;
    *) extra+=("$arg") ;;
  esac
done

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DSTRAVELLE_BENCH=ON >/dev/null
cmake --build "$root/build" -j3 --target flow_bench stravelle

folders=()
for pair in middlebury/RubberWhale middlebury/Venus middlebury/Dimetrodon yosemite; do
  [ -d "$data/$pair" ] && folders+=("$data/$pair")
done
folders+=(${extra[@]+"${extra[@]}"})
if [ ${#folders[@]} -eq 0 ]; then
  echo "No pair folders: $data is missing and none were given." >&2
  exit 1
fi
exec "$root/build/bin/flow_bench" ${options[@]+"${options[@]}"} --stravelle "$root/build/bin/stravelle" \
  "${folders[@]}"
