#!/usr/bin/env bash
# Runs every built fuzz target for a while on a copy of its seed corpus and fails if any of them
# crashes (a sanitizer report, a verifier stop, an abort, a timeout or running out of memory).
# A fixed mutation seed (FUZZ_SEED, default 1) keeps CI runs repeatable; set another to explore.
#
#   fuzz/run-all.sh [seconds] [build-dir] [target...]
#
# seconds: how long each target runs (default 20). build-dir: the fuzz preset's build folder
# (default build/fuzz, or $FUZZ_BUILD_DIR). target: run only these (default every built target).
# Targets run in parallel, up to FUZZ_JOBS at a time (default 4: the machine is shared). The tree
# is left as it is: corpora are copied to a temporary folder, which also receives each target's
# log and any crashing input, and is kept when something fails.
#
# Each target's line gives its executions, executions per second and coverage (edges, features) at
# the end of its run. A target after which libFuzzer switched its leak check off (memory that
# builds up between inputs hides a per-input leak) fails like a crash.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
build="${2:-${FUZZ_BUILD_DIR:-$root/build/fuzz}}"
jobs="${FUZZ_JOBS:-4}"
shift $(( $# > 2 ? 2 : $# )) || true
wanted=("$@")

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
if [ ${#wanted[@]} -gt 0 ]; then
  for target in "${wanted[@]}"; do
    if [ ! -x "$build/fuzz/$target" ]; then
      echo "run-all.sh: no fuzz target $target in $build/fuzz" >&2
      exit 2
    fi
  done
  targets=("${wanted[@]}")
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-all.sh: no fuzz targets built in $build/fuzz" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/sorv-fuzz.XXXXXX")"
# Undefined behaviour and leaks count as crashes; reports carry stacks.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# run_one <target>: its corpus copy, then libFuzzer bounded in time, per-input time and memory.
# fuzz/<target>.options, where there is one, adds the target's own libFuzzer flags (whitespace
# separated; '#' starts a comment), e.g. a -max_len past which its inputs reach nothing new.
run_one() {
  local target="$1" dir="$work/$1" options=()
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$root/fuzz/corpus/$target" ]; then
    cp -R "$root/fuzz/corpus/$target/." "$dir/corpus/"
  fi
  if [ -f "$root/fuzz/$target.options" ]; then
    read -ra options < <(sed 's/#.*//' "$root/fuzz/$target.options" | tr '\n' ' '; echo)
  fi
  (cd "$dir" && "$build/fuzz/$target" "$dir/corpus" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" ${options[@]+"${options[@]}"} >"$dir/log" 2>&1)
}

echo "fuzzing ${#targets[@]} target(s) for ${seconds}s each, $jobs at a time; work folder $work"
declare -A pids=()
failed=()
finish() {
  local target="$1"
  local log="$work/$target/log" ok=1
  wait "${pids[$target]}" || ok=0
  local runs rate cov ft leaks=on
  runs="$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  rate="$(grep -m1 -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  cov="$(grep -o ' cov: [0-9]*' "$log" | tail -n1 | grep -o '[0-9]*' || true)"
  ft="$(grep -o ' ft: [0-9]*' "$log" | tail -n1 | grep -o '[0-9]*' || true)"
  if grep -q 'libFuzzer disabled leak detection' "$log"; then
    leaks=OFF
    ok=0
  fi
  printf '  %-5s %-34s %12s runs %8s/s  cov %6s  ft %7s  leak check %s\n' "$([ $ok = 1 ] && echo ok || echo FAIL)" \
    "$target" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$leaks"
  [ $ok = 1 ] || failed+=("$target")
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
