#!/usr/bin/env bash
# Set up everything on a fresh machine (apt packages, venv, build), then forecast a series:
# with no arguments the bundled monthly CO2 series; see --help for a CSV of your own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m analytic_quorvin "$@"
