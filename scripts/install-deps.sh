#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test the service.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
    build-essential g++ cmake ninja-build pkg-config \
    qt6-base-dev qt6-base-dev-tools qt6-tools-dev-tools qt6-websockets-dev libqt6sql6-sqlite \
    qt6-l10n-tools qtkeychain-qt6-dev libspdlog-dev libfmt-dev libssl-dev openssl \
    sqlite3 libsqlite3-dev coreutils python3 python3-aiohttp python3-cryptography python3-websockets \
    dbus dbus-x11 gnome-keyring libsecret-tools desktop-file-utils util-linux mount e2fsprogs \
    procps ca-certificates curl rclone clang-14 libclang-rt-14-dev
