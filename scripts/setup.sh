#!/usr/bin/env bash
# Installs what is missing and skips whatever is already there.
#   scripts/setup.sh example   what building the module and running the example
#                              need: a C++ compiler, the Python headers and venv
#                              (apt-get), and a .venv with requirements-example.txt
#   scripts/setup.sh [test]    that, the C++ test tools (GoogleTest, Google
#                              Benchmark, clang for the fuzzers) and a .venv with
#                              requirements-dev.txt
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
apt_packages=(build-essential python3-dev python3-venv)
case $mode in
  example) requirements=(requirements-example.txt) ;;
  test)
    apt_packages+=(ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev)
    requirements=(requirements-example.txt requirements-dev.txt)
    ;;
  *) echo "usage: scripts/setup.sh [example|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3.11}
command -v "$PYTHON" >/dev/null || PYTHON=python3
# A venv made before python3-venv was installed has a python but no pip;
# making it again over the top adds pip.
if ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements-$mode.sha
want=$(cat "${requirements[@]}" | sha256sum | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r "${requirements[-1]}"
  echo "$want" > "$stamp"
fi
