#!/usr/bin/env bash
# Installs the packages, builds, starts the local test gateway (the built-in LOCALDEV server:
# https://localhost:8443 with its demo seed) and runs the service in the foreground with its
# log on the console. Ctrl-C ends both.
#
#   ORB_SKIP_SETUP=1     skip install and build (use the existing build/)
#   ORB_CONFIG_HOME=DIR  keep the service's settings in DIR instead of the run's own folder
#   any arguments        passed to the service (e.g. -port 33334)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
if [ "${ORB_SKIP_SETUP:-}" != "1" ]; then
    bash scripts/install-deps.sh
    bash scripts/build.sh
fi

RUN_DIR="$ROOT/run"
mkdir -p "$RUN_DIR"
# The service's own folders for this run (settings, database, log), unless the user passes theirs.
export XDG_CONFIG_HOME="${ORB_CONFIG_HOME:-$RUN_DIR/config}"
export XDG_DATA_HOME="$RUN_DIR/data"
export XDG_CACHE_HOME="$RUN_DIR/cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

ready="$RUN_DIR/gateway-ready.json"
rm -f "$ready"
/usr/bin/python3 tests/gateway/gateway.py --localdev --cert-dir "$RUN_DIR/gateway-certs" \
    --ready-file "$ready" --log-file "$RUN_DIR/gateway.log" &
gateway_pid=$!
trap 'kill "$gateway_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
    [ -s "$ready" ] && break
    if ! kill -0 "$gateway_pid" 2>/dev/null; then
        echo "run-service: the test gateway did not start (port 8443 busy?); see $RUN_DIR/gateway.log" >&2
        exit 1
    fi
    sleep 0.1
done
[ -s "$ready" ] || { echo "run-service: the test gateway gave no ready file" >&2; exit 1; }

# Trust the gateway's test CA and select the built-in LOCALDEV server ("net/server").
ca_file="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["caFile"])' "$ready")"
export ORB_EXTRA_CA_FILE="$ca_file"
/usr/bin/python3 - "$XDG_CONFIG_HOME/Halvard/corvale-files.json" <<'PY'
import json, os, sys
path = sys.argv[1]
doc = {"format": "orb-settings", "version": 1, "values": {}}
if os.path.exists(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
doc.setdefault("values", {})["net/server"] = {"type": "string", "value": "LOCALDEV"}
os.makedirs(os.path.dirname(path), exist_ok=True)
tmp = path + ".tmp"
with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=4)
os.replace(tmp, path)
PY

echo "run-service: gateway on https://localhost:8443 (log $RUN_DIR/gateway.log), settings in $XDG_CONFIG_HOME"
"$ROOT/build/CorvaleFiles" "$@"
