#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz: FIRMWARE_FUZZ=ON, no images) and runs them
# over their seed corpora in tests/fuzz/corpus/<target>. Any crash, hang, leak or
# sanitizer report makes the script fail; the input that caused it is kept in
# build-fuzz/findings/.
#
#   scripts/run-fuzzers.sh --short [--runs N]   every target, a fixed number of runs from a
#                                               fixed seed (CI)
#   scripts/run-fuzzers.sh [--seconds N] [T...] targets T (default all) for N seconds each
#                                               (default 600), two at a time, growing the
#                                               corpus in build-fuzz/corpus/<target>
# Targets: edid device_path text_console ec_event blt vbe_discovery.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(edid device_path text_console ec_event blt vbe_discovery)
short=0
seconds=600
runs=""
targets=()
# Runs per target in --short mode. The EC target is slow by design: an input that keeps
# the mailbox busy costs a whole bounded wait (a million status reads).
declare -A short_runs=([edid]=2000 [device_path]=2000 [text_console]=2000 [ec_event]=500
                       [blt]=2000 [vbe_discovery]=2000)
while (($#)); do
  case "$1" in
    --short) short=1 ;;
    --seconds) seconds="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
((${#targets[@]})) || targets=("${all_targets[@]}")

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DFIRMWARE_FUZZ=ON -DFIRMWARE_IMAGES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

findings="$build/findings"
mkdir -p "$findings"
# A run that takes a second is already suspicious (the slowest legitimate input waits out
# the EC mailbox bound a few times); a minute is a hang.
common=(-timeout=60 -rss_limit_mb=4096 -print_final_stats=1)

run_target() {
  local target=$1 log=$2
  shift 2
  local seeds="tests/fuzz/corpus/$target"
  local work
  if ((short)); then
    # The seed corpus stays as committed: new inputs go to a scratch directory.
    work=$(mktemp -d)
    "$build/tests/fuzz/fuzz_$target" "${common[@]}" -artifact_prefix="$findings/$target-" \
      "$@" "$work" "$seeds" >"$log" 2>&1
    local status=$?
    rm -rf "$work"
    return $status
  fi
  work="$build/corpus/$target"
  mkdir -p "$work"
  "$build/tests/fuzz/fuzz_$target" "${common[@]}" -artifact_prefix="$findings/$target-" \
    "$@" "$work" "$seeds" >"$log" 2>&1
}

summary() {
  local target=$1 log=$2 status=$3
  local execs cov
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  if ((status == 0)); then
    echo "fuzz $target: ok, ${execs:-?} runs, ${cov:-no coverage line}"
  else
    echo "fuzz $target: FAILED (exit $status), log $log"
    grep -E 'ERROR|failure|fuzz check failed|SUMMARY' "$log" | head -20 || true
  fi
}

failed=0
mkdir -p "$build/logs"
if ((short)); then
  for t in "${targets[@]}"; do
    log="$build/logs/$t.log"
    status=0
    run_target "$t" "$log" -seed=1 -runs="${runs:-${short_runs[$t]}}" || status=$?
    summary "$t" "$log" "$status"
    ((status == 0)) || failed=1
  done
else
  # Two at a time: one per core.
  pids=()
  names=()
  for t in "${targets[@]}"; do
    run_target "$t" "$build/logs/$t.log" -max_total_time="$seconds" -max_len=1024 &
    pids+=($!)
    names+=("$t")
    if ((${#pids[@]} == 2)); then
      for i in 0 1; do
        status=0; wait "${pids[$i]}" || status=$?
        summary "${names[$i]}" "$build/logs/${names[$i]}.log" "$status"
        ((status == 0)) || failed=1
      done
      pids=(); names=()
    fi
  done
  for i in "${!pids[@]}"; do
    status=0; wait "${pids[$i]}" || status=$?
    summary "${names[$i]}" "$build/logs/${names[$i]}.log" "$status"
    ((status == 0)) || failed=1
  done
fi
if ((failed)); then
  echo "fuzzing found problems; inputs in $findings" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no findings"
