#!/usr/bin/env bash
# Builds the benchmarks (default preset), runs every one with steady settings and prints one
# Markdown table: case, figure, what it is measured against (a plain copy or baseline run in the
# same process and run, or the goal's limit), the ratio and the goal.
#
#   bench/run-all.sh [--no-build] [--bin DIR] [--min-time SECONDS] [--repetitions N] [--json DIR]
#
# --no-build   use the binaries already built
# --bin DIR    where the bench_* binaries are (default build/default/bench)
# --min-time   Google Benchmark's minimum time per case (default 0.5)
# --repetitions  runs per case; the table shows each case's median (default 3)
# --json DIR   keep each benchmark's JSON output there (default a temporary directory)
#
# On a shared, loaded host the absolute figures swing from run to run; the ratios to a copy
# measured in the same run hold much better, so read those first.
# On a virtual machine the whole-machine figures also swing up to two to one with where the host
# puts its processors: their "line N ns" (a cache line's one-way time between the farthest two of
# the run's processors) tells a near placement (~50 ns) from a far one (~230 ns).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build=1
bin="$root/build/default/bench"
min_time=0.5
repetitions=3
json=""

while [[ $# -gt 0 ]]; do
  case "$1" in
    --no-build) build=0 ;;
    --bin) bin="$2"; shift ;;
    --min-time) min_time="$2"; shift ;;
    --repetitions) repetitions="$2"; shift ;;
    --json) json="$2"; shift ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "run-all.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [[ $build -eq 1 ]]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default -j8 \
    --target $(cd "$root/bench" && ls *.cpp | sed 's/^/bench_/; s/\.cpp$//') >/dev/null)
fi

if [[ -z "$json" ]]; then
  json="$(mktemp -d)"
  trap 'rm -rf "$json"' EXIT
fi
mkdir -p "$json"

for exe in "$bin"/bench_*; do
  [[ -x "$exe" && -f "$exe" ]] || continue
  name="$(basename "$exe")"
  echo "running $name" >&2
  if ! "$exe" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
      --benchmark_report_aggregates_only=true --benchmark_format=json >"$json/$name.json" 2>"$json/$name.err"; then
    echo "$name failed; see its output:" >&2
    tail -20 "$json/$name.err" >&2
  fi
done

python3 "$here/support/table.py" "$json"
