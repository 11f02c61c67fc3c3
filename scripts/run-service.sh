#!/usr/bin/env bash
# Installs the packages, builds the service (its program only: the test gateway and the client
# are Python scripts; the tests are built by scripts/test-all.sh), starts the local test gateway
# (the built-in LOCALDEV server: https://localhost:8443 with its demo seed), starts the service
# and drives it with our small desktop-app client (tools/orbclient.py): auth with the gateway's
# demo session, the list of safes not synced yet, add one, syncAll, the events as they come, the
# synced folder. The service keeps running afterwards for further clients; Ctrl-C ends
# everything.
#
#   ORB_SKIP_SETUP=1     skip install and build (use the existing build/)
#   ORB_CONFIG_HOME=DIR  keep the service's settings in DIR instead of the run's own folder
#   ORB_HOME=DIR         the service's home folder, where synced folders go (default run/home)
#   ORB_CLIENT=0         no client: only the service, in the foreground with its log on the
#                        console (as the desktop app would find it)
#   ORB_SAFE=NAME        the safe the client adds (default: the first one listed)
#   ORB_EXIT_AFTER_CLIENT=1  end the service once the client is done; the client's exit code
#   any arguments        passed to the service (e.g. -port 33334)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
if [ "${ORB_SKIP_SETUP:-}" != "1" ]; then
    bash scripts/install-deps.sh
    ORB_TARGETS=CorvaleFiles bash scripts/build.sh
fi

RUN_DIR="$ROOT/run"
mkdir -p "$RUN_DIR"
# The service's own folders for this run (settings, database, log), unless the user passes theirs.
export XDG_CONFIG_HOME="${ORB_CONFIG_HOME:-$RUN_DIR/config}"
export XDG_DATA_HOME="$RUN_DIR/data"
export XDG_CACHE_HOME="$RUN_DIR/cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
# Synced folders are made in the service's home folder: the run's own, not the user's.
export HOME="${ORB_HOME:-$RUN_DIR/home}"
mkdir -p "$HOME"

ready="$RUN_DIR/gateway-ready.json"
rm -f "$ready"
# The gateway's start-up line (also in the ready file) holds the demo session: kept off the console.
/usr/bin/python3 tests/gateway/gateway.py --localdev --cert-dir "$RUN_DIR/gateway-certs" \
    --ready-file "$ready" --log-file "$RUN_DIR/gateway.log" >/dev/null &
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
if [ "${ORB_CLIENT:-1}" = "0" ]; then
    "$ROOT/build/CorvaleFiles" "$@"
    exit $?
fi

# The WebSocket port the service gets (-port N among the arguments; 33333 by default).
port=33333
args=("$@")
for i in "${!args[@]}"; do
    case "${args[$i]}" in
    -port | --port) port="${args[$((i + 1))]:-$port}" ;;
    esac
done

service_log="$RUN_DIR/service-console.log"
"$ROOT/build/CorvaleFiles" "$@" >"$service_log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; kill "$gateway_pid" 2>/dev/null || true' EXIT
echo "run-service: service started (home $HOME, console log $service_log); the client drives it:"
client_args=(--ready-file "$ready" --port "$port" --env LOCALDEV --quiet-progress)
if [ -n "${ORB_SAFE:-}" ]; then client_args+=(--safe "$ORB_SAFE"); fi
set +e
/usr/bin/python3 "$ROOT/tools/orbclient.py" "${client_args[@]}"
client_status=$?
set -e
if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run-service: the service ended; its log:" >&2
    tail -n 30 "$service_log" >&2
    exit 1
fi
if [ "${ORB_EXIT_AFTER_CLIENT:-}" = "1" ]; then
    exit "$client_status"
fi
echo "run-service: the service keeps running on wss://127.0.0.1:$port (log $service_log); Ctrl-C ends it"
wait "$service_pid"
