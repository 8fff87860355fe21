#!/usr/bin/env bash
# Set up everything on a fresh machine (apt packages, venv, build), then run the checks and the tests:
# the type stub against the built module, ruff (lint and format) and clang-format, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m mypy.stubtest analytic_quorvin_cpp --allowlist bindings/stubtest_allowlist.txt
.venv/bin/ruff check .
.venv/bin/ruff format --check .
find core bindings benchmarks \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format --dry-run --Werror
exec .venv/bin/python -m pytest "$@"
