#!/usr/bin/env bash
# Installs what is missing, builds and installs the module, runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation --disable-pip-version-check .
.venv/bin/python examples/tour.py
