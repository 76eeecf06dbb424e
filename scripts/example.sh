#!/usr/bin/env bash
# Installs what the example needs and is missing (a C++ compiler, CMake, Ninja
# and NumPy, nothing for the tests), builds and installs the module, runs the
# example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh example
.venv/bin/python -m pip install -q --no-build-isolation --disable-pip-version-check .
.venv/bin/python examples/tour.py
