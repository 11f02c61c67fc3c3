#!/usr/bin/env bash
# Inside a private D-Bus session: start a Secret Service (gnome-keyring-daemon, secrets
# component only, its login keyring unlocked with a password made for this run and kept in a
# temporary folder), then run CTest over build/.
#
# When no keyring daemon can be started the tests still run: the keychain tests see that
# ORB_TEST_SECRET_SERVICE is not set and skip what needs a real Secret Service.
set -euo pipefail
cd "$(dirname "$0")/.."

start_secret_service() {
    if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
        echo "ctest-in-session: no D-Bus session; running without a Secret Service" >&2
        return 1
    fi
    if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
        echo "ctest-in-session: gnome-keyring-daemon not installed; running without a Secret Service" >&2
        return 1
    fi
    keyring_dir=$(mktemp -d)
    # The daemon keeps its keyrings and its control socket in private folders of this run,
    # never in the user's own.
    mkdir -m 700 "$keyring_dir/data" "$keyring_dir/runtime"
    export XDG_RUNTIME_DIR="$keyring_dir/runtime"
    # A daemon that the bus starts on demand gets the same private folders.
    if command -v dbus-update-activation-environment >/dev/null 2>&1; then
        dbus-update-activation-environment XDG_DATA_HOME="$keyring_dir/data" \
            XDG_RUNTIME_DIR="$keyring_dir/runtime" >/dev/null 2>&1 || true
    fi
    local password output
    password=$(head -c 32 /dev/urandom | base64 | tr -d '\n')
    if ! output=$(printf '%s' "$password" | XDG_DATA_HOME="$keyring_dir/data" \
            timeout 20 gnome-keyring-daemon --unlock --components=secrets --daemonize); then
        unset password
        echo "ctest-in-session: gnome-keyring-daemon did not start; running without a Secret Service" >&2
        return 1
    fi
    unset password
    # The daemon prints NAME=value lines for its environment (control socket and the like).
    local line
    while IFS= read -r line; do
        case "$line" in
        [A-Za-z_]*=*) export "${line?}" ;;
        esac
    done <<<"$output"
    # The daemon claims its bus name shortly after it has forked.
    local i
    for i in $(seq 1 100); do
        if timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
            return 0
        fi
        sleep 0.1
    done
    echo "ctest-in-session: the Secret Service did not answer; running without it" >&2
    return 1
}

keyring_dir=""
cleanup() {
    if [ -n "$keyring_dir" ]; then
        rm -rf "$keyring_dir"
    fi
}
trap cleanup EXIT

if start_secret_service; then
    export ORB_TEST_SECRET_SERVICE=1
    echo "ctest-in-session: Secret Service running (private keyring, unlocked)" >&2
fi

ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
