#!/usr/bin/env bash
# Runs the CTest suite of an existing build/ inside a private D-Bus session, so tests
# that need the Secret Service get one and never reach the user's own.
set -euo pipefail
cd "$(dirname "$0")/.."
exec dbus-run-session -- bash scripts/ctest-in-session.sh "$@"
