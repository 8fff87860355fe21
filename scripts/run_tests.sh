#!/usr/bin/env bash
# Set up everything on a fresh machine (apt packages, venv, build), then run the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m pytest "$@"
