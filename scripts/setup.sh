#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine, then
# builds the extension into ./.venv. Safe to run again: each step is skipped
# when its result is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

LBFGSPP_MIN=0.4

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

have_lbfgspp() {
    local status version
    status=$(dpkg-query -W -f='${Status}' liblbfgspp-dev 2>/dev/null) || return 1
    [ "$status" = "install ok installed" ] || return 1
    version=$(dpkg-query -W -f='${Version}' liblbfgspp-dev)
    dpkg --compare-versions "$version" ge "$LBFGSPP_MIN"
}

# The solver library is taken from Debian's unstable suite: stable ships 0.1.0,
# whose L-BFGS-B line search makes fits fail. Only that one header-only package
# comes from there; the mirror and keyring are read from this machine's own
# apt configuration, through a throwaway apt state directory.
install_lbfgspp_from_unstable() {
    local tmp source uri keyring
    tmp=$(mktemp -d)
    source=$(python3 scripts/debian_source.py)
    uri=${source%% *}
    keyring=${source#* }
    mkdir -p "$tmp/lists/partial" "$tmp/archives/partial"
    echo "deb [signed-by=$keyring] $uri sid main" > "$tmp/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
                -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache::Archives=$tmp/archives"
                -o "APT::Sandbox::User=root")
    sudo_if_needed apt-get "${opts[@]}" -qq update
    (cd "$tmp" && sudo_if_needed apt-get "${opts[@]}" -qq download liblbfgspp-dev)
    sudo_if_needed dpkg -i "$tmp"/liblbfgspp-dev_*.deb
    rm -rf "$tmp"
}

if ! dpkg -s libeigen3-dev >/dev/null 2>&1; then
    sudo_if_needed apt-get -qq update
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get -qq install -y libeigen3-dev
fi
have_lbfgspp || install_lbfgspp_from_unstable
# The C++ layout check of scripts/run_tests.sh.
if ! command -v clang-format >/dev/null 2>&1; then
    sudo_if_needed apt-get -qq update
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get -qq install -y clang-format
fi
# The browser that the report's tests open pages in, and its WebDriver.
if ! command -v chromium >/dev/null 2>&1 || ! command -v chromedriver >/dev/null 2>&1; then
    sudo_if_needed apt-get -qq update
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get -qq install -y chromium chromium-driver
fi

# Java for the Spark batches of the test suite (pyspark comes from PyPI with the requirements).
if ! command -v java >/dev/null 2>&1; then
    sudo_if_needed apt-get -qq update
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get -qq install -y openjdk-17-jre-headless
fi

if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
# Build dependencies live in the venv so that rebuilds are incremental.
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
