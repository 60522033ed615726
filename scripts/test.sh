#!/usr/bin/env bash
# Builds KIVO and runs every suite: the check of the desktop program's layer
# includes, CTest on the plain build, on an ASan+UBSan build and (threaded
# suites) on a TSan build, then every libFuzzer target for a few seconds.
# Exits non-zero when anything fails.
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

step "build (plain)" build build/release "" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}" &&
  step "tests (plain)" ctest --test-dir build/release --output-on-failure -j "$jobs"

step "build (asan+ubsan)" build build/asan "" -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=address "${lines_only[@]}" &&
  step "tests (asan+ubsan)" ctest --test-dir build/asan --output-on-failure -j "$jobs"

step "build (tsan)" build build/tsan threaded_suites -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=thread \
    "${lines_only[@]}" &&
  step "tests (tsan, threaded suites)" ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads --no-tests=ignore

run_fuzzers() {  # each target from an empty corpus; prints its run count
  local target work status=0
  while read -r target; do
    [[ -n $target ]] || continue
    work=$(mktemp -d)
    if build/fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        "$work" >"$work.log" 2>&1; then
      echo "$target: $(grep -o 'number_of_executed_units: [0-9]*' "$work.log")"
    else
      cat "$work.log"
      echo "$target: FAILED"
      status=1
    fi
    rm -rf "$work" "$work.log"
  done <build/fuzz/fuzz-targets.txt
  return $status
}

step "build (fuzz)" build build/fuzz "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
  step "fuzz" run_fuzzers

echo "=== step times"
printf '%-32s %7s  %s\n' step seconds result
printf '%s\n' "${times[@]}"
printf '%-32s %7d\n' "whole command" $((SECONDS - started))

if [[ ${#failed[@]} -gt 0 ]]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all suites passed"
