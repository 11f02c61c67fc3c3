#!/usr/bin/env bash
# Runs the CTest suite of an existing build/ N times under load, to find tests whose outcome
# depends on the machine's speed or load. Each run goes through scripts/run-tests.sh (its own
# D-Bus session and keyring). It does this twice:
#   1. pinned to two cores (taskset -c 0,1) with two busy loops pinned to the same two cores;
#   2. unpinned, with one busy loop per core (nproc) and one loop that syncs every file system
#      (as another process may at any moment, writing out what a test left unsynced).
# The loops are its own: started before and ended after each pass (and on any exit).
# At the end it prints each test that failed at least once and how often; the exit code is 1
# when any run failed, else 0.
#
#   scripts/test-repeat.sh N [ctest args]      e.g. scripts/test-repeat.sh 10 -L sync
#
# The output of every run is kept in build/test-repeat/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/test-repeat.sh N [ctest args]   (N: runs per pass, at least 1)" >&2
    exit 2
fi
runs=$1
shift
if [ ! -f build/CTestTestfile.cmake ]; then
    echo "test-repeat: no build/ with tests; build first (scripts/build.sh)" >&2
    exit 2
fi
command -v taskset >/dev/null 2>&1 || { echo "test-repeat: taskset not found (util-linux)" >&2; exit 2; }

log_dir="build/test-repeat"
rm -rf "$log_dir"
mkdir -p "$log_dir"

load_pids=()
stop_load() {
    local pid
    for pid in "${load_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${load_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

# start_load COUNT [CPU LIST]: COUNT busy loops, pinned to the CPU list when one is given.
start_load() {
    local count=$1 cpus=${2:-} i
    for ((i = 0; i < count; i++)); do
        if [ -n "$cpus" ]; then
            taskset -c "$cpus" bash -c 'while :; do :; done' &
        else
            bash -c 'while :; do :; done' &
        fi
        load_pids+=("$!")
    done
}
# start_sync_load: one loop that syncs every file system, again and again.
start_sync_load() {
    bash -c 'while :; do sync; done' &
    load_pids+=("$!")
}

# The two cores of the pinned pass (one when the machine has only one).
if [ "$(nproc --all)" -ge 2 ]; then pinned_cpus="0,1"; else pinned_cpus="0"; fi
cores=$(nproc)

declare -A failures=()  # "pass<TAB>test" -> failed runs
declare -A pass_failed_runs=()
declare -A pass_seconds=()
passes=("pinned" "unpinned")

# The tests a run's output lists as failed (CTest's "The following tests FAILED:" block).
failed_tests() {
    awk '/^The following tests FAILED:/ { listed = 1; next }
         listed && /^[[:space:]]+[0-9]+ - / { print $3; next }
         listed { listed = 0 }' "$1"
}

for pass in "${passes[@]}"; do
    if [ "$pass" = "pinned" ]; then
        prefix=(taskset -c "$pinned_cpus")
        start_load 2 "$pinned_cpus"
        echo "test-repeat: pass 1: $runs run(s) pinned to cores $pinned_cpus with 2 busy loops there"
    else
        prefix=()
        start_load "$cores"
        start_sync_load
        echo "test-repeat: pass 2: $runs run(s) unpinned with $cores busy loops and a loop of syncs"
    fi
    pass_failed_runs[$pass]=0
    started=$SECONDS
    for ((run = 1; run <= runs; run++)); do
        log="$log_dir/$pass-$run.log"
        run_started=$SECONDS
        status=0
        "${prefix[@]}" bash scripts/run-tests.sh "$@" >"$log" 2>&1 || status=$?
        summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
        echo "  run $run: ${summary:-no CTest summary (exit $status)} ($((SECONDS - run_started)) s)"
        if [ "$status" -ne 0 ]; then
            pass_failed_runs[$pass]=$((pass_failed_runs[$pass] + 1))
            listed=$(failed_tests "$log")
            if [ -z "$listed" ]; then
                listed="(run-tests.sh exit $status, see $log)"
            fi
            while IFS= read -r name; do
                key="$pass"$'\t'"$name"
                failures[$key]=$((${failures[$key]:-0} + 1))
            done <<<"$listed"
        fi
    done
    pass_seconds[$pass]=$((SECONDS - started))
    stop_load
done

echo
echo "test-repeat: $runs run(s) per pass of: ctest $*"
any=0
for pass in "${passes[@]}"; do
    echo "$pass: ${pass_failed_runs[$pass]} of $runs run(s) failed, $((pass_seconds[$pass] / 60)) min $((pass_seconds[$pass] % 60)) s"
    for key in "${!failures[@]}"; do
        [ "${key%%$'\t'*}" = "$pass" ] || continue
        echo "  ${key#*$'\t'}: failed in ${failures[$key]} of $runs run(s)"
    done | sort
done
if [ "${pass_failed_runs[pinned]}" -gt 0 ] || [ "${pass_failed_runs[unpinned]}" -gt 0 ]; then
    any=1
fi
if [ "$any" -eq 0 ]; then
    echo "no test failed"
fi
echo "logs: $log_dir/"
exit "$any"
