#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, libFuzzer, ASan + UBSan) into build-fuzz/ and runs each for
# SECONDS seconds (default 60) from its committed seed corpus. New inputs go to a scratch corpus
# in build-fuzz/corpus/<target>/; a crash, a hang (more than 1 s for one input) or a memory
# blow-up (more than 256 MiB) stops the target, is kept in build-fuzz/findings/ and fails the
# script after every target has run.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
if [ "${#TARGETS[@]}" -eq 0 ]; then
    TARGETS=(replies transportreply downloadsink instanceframes settingsfile paths legacysafe router)
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The router's target links the library of the normal build (see fuzz/CMakeLists.txt).
if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build build --parallel "${FUZZ_JOBS:-$(nproc)}" --target orb
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B build-fuzz -G Ninja "${launcher[@]}" >/dev/null
cmake --build build-fuzz --parallel "${FUZZ_JOBS:-$(nproc)}" \
    --target $(printf 'fuzz_%s ' "${TARGETS[@]}")

export ASAN_OPTIONS="quarantine_size_mb=16:detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build-fuzz/findings
failed=()
for target in "${TARGETS[@]}"; do
    scratch="build-fuzz/corpus/$target"
    mkdir -p "$scratch"
    dict=()
    case "$target" in
        replies|transportreply|router) dict=(-dict=fuzz/dict/json.dict) ;;
        settingsfile) dict=(-dict=fuzz/dict/settingsfile.dict) ;;
    esac
    echo "== fuzz_$target: ${SECONDS_PER_TARGET} s"
    if ! "build-fuzz/fuzz_$target" "$scratch" "fuzz/corpus/$target" "${dict[@]}" \
        -max_total_time="$SECONDS_PER_TARGET" -timeout=1 \
        -malloc_limit_mb=256 -rss_limit_mb=1024 -max_len=65536 \
        -artifact_prefix="build-fuzz/findings/$target-" -print_final_stats=1 \
        >"build-fuzz/fuzz_$target.log" 2>&1; then
        failed+=("$target")
        grep -E "ERROR|SUMMARY|Test unit written" "build-fuzz/fuzz_$target.log" || true
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/fuzz_$target.log" \
        | tr '\n' ' ' || true
    echo
done
if [ "${#failed[@]}" -ne 0 ]; then
    echo "fuzz.sh: findings in: ${failed[*]} (see build-fuzz/findings/ and build-fuzz/fuzz_*.log)"
    exit 1
fi
echo "fuzz.sh: no finding"
