#!/usr/bin/env bash
# Installs everything the tests need on a fresh machine, builds the module and
# the C++ tests, and runs both suites. Usage: bash scripts/run_tests.sh
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
JOBS=$(nproc 2>/dev/null || echo 2)

# System packages: a C++ compiler and GoogleTest for the engine's unit tests.
need_apt=()
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

"$PYTHON" -m pip install -q --upgrade pip
"$PYTHON" -m pip install -q cmake ninja
"$PYTHON" -m pip install -q ".[test]"

echo "== C++ engine tests"
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DDECIMORA_PYTHON=OFF -DDECIMORA_TESTS=ON >/dev/null
cmake --build build-tests -j "$JOBS"
ctest --test-dir build-tests --output-on-failure -j "$JOBS"

echo "== Python tests"
# The checkout holds no importable decimora, so the installed module is the one tested.
"$PYTHON" -m pytest -q -p no:cacheprovider "$@" tests

echo "== Sanitizers, memcheck and the engine fuzz target"
# About ten minutes on a 15-core machine (valgrind takes most of it). CI
# always runs them; DECIMORA_SKIP_SANITIZE=1 leaves them out of a local run.
if [ "${CI:-}" = true ] || [ "${DECIMORA_SKIP_SANITIZE:-0}" != 1 ]; then
  PYTHON="$PYTHON" bash scripts/sanitize.sh
fi
