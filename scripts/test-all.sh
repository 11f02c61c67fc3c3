#!/usr/bin/env bash
# Installs the packages, builds into build/ and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
ORB_TARGETS="" bash scripts/build.sh
bash scripts/run-tests.sh "$@"
