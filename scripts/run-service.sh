#!/usr/bin/env bash
# Installs the packages, builds, and starts the service in the foreground with its log
# on the console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/CorvaleFiles "$@"
