#!/usr/bin/env bash
# Runs every built fuzz target for a while on a copy of its seed corpus and fails if any of them
# crashes (a sanitizer report, a verifier stop, an abort, a timeout or running out of memory).
# A fixed mutation seed (FUZZ_SEED, default 1) keeps CI runs repeatable; set another to explore.
#
#   fuzz/run-all.sh [seconds] [build-dir]
#
# seconds: how long each target runs (default 20). build-dir: the fuzz preset's build folder
# (default build/fuzz, or $FUZZ_BUILD_DIR). Targets run in parallel, up to one per core. The tree
# is left as it is: corpora are copied to a temporary folder, which also receives each target's
# log and any crashing input, and is kept when something fails.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
build="${2:-${FUZZ_BUILD_DIR:-$root/build/fuzz}}"
jobs="${FUZZ_JOBS:-$(nproc)}"

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "run-all.sh: seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
if [ ! -d "$build/fuzz" ]; then
  echo "run-all.sh: no fuzz targets under $build (build them: cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 2
fi
build="$(cd "$build" && pwd)" # the targets run from their own work folders

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-all.sh: no fuzz targets built in $build/fuzz" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/sorv-fuzz.XXXXXX")"
# Undefined behaviour and leaks count as crashes; reports carry stacks.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# run_one <target>: its corpus copy, then libFuzzer bounded in time, per-input time and memory.
run_one() {
  local target="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$root/fuzz/corpus/$target" ]; then
    cp -R "$root/fuzz/corpus/$target/." "$dir/corpus/"
  fi
  (cd "$dir" && "$build/fuzz/$target" "$dir/corpus" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1)
}

echo "fuzzing ${#targets[@]} target(s) for ${seconds}s each, $jobs at a time; work folder $work"
declare -A pids=()
failed=()
finish() {
  local target="$1"
  if wait "${pids[$target]}"; then
    local runs
    runs="$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target/log" | grep -o '[0-9]*$' || true)"
    echo "  ok    $target (${runs:-?} inputs)"
  else
    echo "  FAIL  $target"
    failed+=("$target")
  fi
  unset "pids[$target]"
}

queue=()
for target in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do
    finish "${queue[0]}"
    queue=("${queue[@]:1}")
  done
  run_one "$target" &
  pids[$target]=$!
  queue+=("$target")
done
for target in "${queue[@]}"; do
  finish "$target"
done

if [ ${#failed[@]} -gt 0 ]; then
  for target in "${failed[@]}"; do
    echo
    echo "==== $target: last lines of $work/$target/log"
    tail -n 60 "$work/$target/log"
    ls "$work/$target/artifacts" 2>/dev/null | sed "s|^|  crashing input: $work/$target/artifacts/|"
  done
  echo
  echo "run-all.sh: ${#failed[@]} of ${#targets[@]} fuzz target(s) failed; work folder kept: $work" >&2
  exit 1
fi
rm -rf "$work"
echo "all ${#targets[@]} fuzz target(s) ran ${seconds}s without a crash"
