#!/usr/bin/env bash
# Builds KIVO and runs every suite: the check of the desktop program's layer
# includes, CTest on the plain build, on an ASan+UBSan build and (threaded
# suites) on a TSan build, then every libFuzzer target for a few seconds.
# Each build after the first is made while the one before runs its suites.
# Exits non-zero when anything fails; prints each step's time at the end.
#
# KIVO_FUZZ_SECONDS sets the time per fuzz target (default 5).
set -uo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
scripts/install-deps.sh || exit 1

jobs=$(nproc)
fuzz_seconds=${KIVO_FUZZ_SECONDS:-5}
failed=()
# One row per step for the table at the end: name, seconds, result.
times=("$(printf '%-32s %7d  %s' "install dependencies" $((SECONDS - started)) passed)")

build() {  # build DIR TARGET cmake-args...: TARGET "" builds everything
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs" ${target:+--target "$target"}
}

step() {  # step NAME command...: runs a step, times it, remembers a failure, goes on
  local name=$1 begun=$SECONDS result=passed status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "=== FAILED: $name"
    failed+=("$name")
    result=FAILED
  fi
  times+=("$(printf '%-32s %7d  %s' "$name" $((SECONDS - begun)) "$result")")
  return $status
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step "layers" scripts/check-layers.sh

# Line tables are all the debug information the suites need (sanitizer and
# crash stacks name file and line); full debug information doubles the
# compile time of the template-heavy suites.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1")

fuzz_one() {  # fuzz_one TARGET LOG: one target from an empty corpus
  local work
  work=$(mktemp -d)
  build/fuzz/fuzz/"$1" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$work" >"$2" 2>&1
  local status=$?
  rm -rf "$work"
  return $status
}

run_fuzzers() {  # every target, as many at once as there are cores; prints each run count
  local target logs status=0 running=0
  logs=$(mktemp -d)
  while read -r target; do
    [[ -n $target ]] || continue
    if ((running >= jobs)); then
      wait -n
      running=$((running - 1))
    fi
    (fuzz_one "$target" "$logs/$target.log" && touch "$logs/$target.ok") &
    running=$((running + 1))
  done <build/fuzz/fuzz-targets.txt
  wait
  while read -r target; do
    [[ -n $target ]] || continue
    if [[ -e $logs/$target.ok ]]; then
      echo "$target: $(grep -o 'number_of_executed_units: [0-9]*' "$logs/$target.log")"
    else
      cat "$logs/$target.log"
      echo "$target: FAILED"
      status=1
    fi
  done <build/fuzz/fuzz-targets.txt
  rm -rf "$logs"
  return $status
}

# Each build after the first compiles in the background, in the idle
# scheduling class (or, where that is refused, at the lowest priority), while
# the build before it runs its suites: the suites spend much of their time
# waiting on peers, on audio played in real time and on browsers, and the
# compiler takes only the processor time they leave. Its output is
# printed when it is done; its row in the table counts from its start.
background=()  # the build in the background: name, process id, log file, start
start_build() {  # start_build NAME DIR TARGET cmake-args...
  local name=$1 log
  shift
  log=$(mktemp)
  (
    chrt --idle -p 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null
    build "$@"
  ) >"$log" 2>&1 &
  background=("$name" $! "$log" $SECONDS)
}
finish_build() {  # waits for the build in the background; fails when it failed
  local name=${background[0]} log=${background[2]} begun=${background[3]} status=0 result=passed
  wait "${background[1]}" || status=$?
  echo "=== $name (in the background since $((begun - started)) s)"
  cat "$log"
  rm -f "$log"
  if [[ $status -ne 0 ]]; then
    echo "=== FAILED: $name"
    failed+=("$name")
    result=FAILED
  fi
  times+=("$(printf '%-32s %7d  %s' "$name" $((SECONDS - begun)) "$result")")
  return $status
}

plain_ok=0
step "build (plain)" build build/release "" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}" || plain_ok=$?
start_build "build (asan+ubsan)" build/asan "" -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=address "${lines_only[@]}"
[[ $plain_ok -ne 0 ]] || step "tests (plain)" ctest --test-dir build/release --output-on-failure -j "$jobs"
finish_build && asan_ok=0 || asan_ok=1
start_build "build (tsan)" build/tsan threaded_suites -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=thread \
  "${lines_only[@]}"
[[ $asan_ok -ne 0 ]] || step "tests (asan+ubsan)" ctest --test-dir build/asan --output-on-failure -j "$jobs"
finish_build && tsan_ok=0 || tsan_ok=1
start_build "build (fuzz)" build/fuzz fuzz_targets -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
[[ $tsan_ok -ne 0 ]] ||
  step "tests (tsan, threaded suites)" ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads \
    --no-tests=ignore
finish_build && step "fuzz" run_fuzzers

echo "=== step times"
printf '%-32s %7s  %s\n' step seconds result
printf '%s\n' "${times[@]}"
printf '%-32s %7d\n' "whole command" $((SECONDS - started))

if [[ ${#failed[@]} -gt 0 ]]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all suites passed"
