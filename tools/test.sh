#!/usr/bin/env bash
# Installs what the tests need, builds the package and the C++ tests, and runs
# every test. Usage: bash tools/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  apt-get update
  apt-get install -y libgtest-dev
fi
python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
python3 -m pip install -q cmake ninja numpy pytest
python3 -m pip install -q .

build=build/cpp-tests
cmake -S . -B "$build" -G Ninja -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_MODULE=OFF \
  ${QUORVANE_SANITIZE:+-DQUORVANE_SANITIZE=$QUORVANE_SANITIZE}
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

(cd tests && python3 -m pytest -q -p no:cacheprovider .)
