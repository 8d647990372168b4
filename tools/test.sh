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

# Second pass, under sanitizers; a report fails the run. The module built with
# AddressSanitizer and UndefinedBehaviorSanitizer goes into its own directory,
# which the Python tests put first on their path, so the normal install stays.
san=build/sanitize
rm -rf "$san/site"
QUORVANE_SANITIZE=address,undefined python3 -m pip install -q --no-deps --target "$san/site" \
  --config-settings=build-dir="$san/wheel" .
# The interpreter keeps its objects alive at exit, so leak checking stays off
# in Python; the C++ tests below check leaks.
asan_options="halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:detect_odr_violation=0"
ubsan_options="halt_on_error=1:print_stacktrace=1"
(cd tests && PYTHONPATH="$(pwd)/../$san/site" PYTHONMALLOC=malloc \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS="detect_leaks=0:$asan_options" UBSAN_OPTIONS="$ubsan_options" \
  python3 -m pytest -q --capture=sys -p no:cacheprovider .)

cmake -S . -B "$san/cpp-asan" -G Ninja -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_MODULE=OFF \
  -DQUORVANE_SANITIZE=address,undefined
cmake --build "$san/cpp-asan" -j "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:$asan_options" UBSAN_OPTIONS="$ubsan_options" \
  ctest --test-dir "$san/cpp-asan" --output-on-failure -j "$(nproc)"

cmake -S . -B "$san/cpp-tsan" -G Ninja -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_MODULE=OFF \
  -DQUORVANE_SANITIZE=thread
cmake --build "$san/cpp-tsan" -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$san/cpp-tsan" --output-on-failure -R WorkerPool
