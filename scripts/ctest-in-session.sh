#!/usr/bin/env bash
# Inside a private D-Bus session: run CTest over build/.
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
