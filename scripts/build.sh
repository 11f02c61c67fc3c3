#!/usr/bin/env bash
# Configures and builds into build/: everything (service, tests, benchmarks), or only the
# targets named in ORB_TARGETS (e.g. ORB_TARGETS=CorvaleFiles: the service alone). Arguments
# go to the configure step (e.g. -DORB_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
targets=()
if [ -n "${ORB_TARGETS:-}" ]; then
    read -r -a names <<<"$ORB_TARGETS"
    targets=(--target "${names[@]}")
fi
cmake --build build --parallel "$(nproc)" "${targets[@]}"
