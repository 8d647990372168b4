#!/usr/bin/env bash
# Installs what the tests need, builds the package and the C++ tests, and runs
# every test: C++ and Python, then both again under sanitizers. Each stage's
# full output goes to build/test-logs/; a stage prints a line with the time so
# far when it starts and one with its counts when it ends, and a failed stage
# prints its log and stops the script with a non-zero status. The last line
# sums up every stage.
#
# Into the active Python environment it installs the newest pip, cmake, ninja,
# numpy, pytest, pytest-xdist, scipy, dask[distributed] and tqdm (for the
# dictionary example's test) and this package; GoogleTest comes from apt where
# it is missing.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL cap the parallel jobs
# (default: every processor). Usage: bash tools/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
test_jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
passed=0
skipped=0
start=$SECONDS

# stage TEXT: says that a stage starts, with the time the script has taken.
stage() {
  local t=$((SECONDS - start))
  printf '[%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*"
}

# quietly NAME COMMAND...: runs the command with its output in NAME's log;
# on failure shows the log and stops.
quietly() {
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    cat "$logs/$name.log"
    echo "tools/test.sh: stopped: '$*' failed (log: $logs/$name.log)"
    exit 1
  fi
}

# count_pytest NAME / count_ctest NAME: adds the counts of the closing line
# of NAME's log to the totals and says them in $counted.
count_pytest() {
  local last n s
  last=$(tail -n 1 "$logs/$1.log")
  n=$(grep -oE '[0-9]+ passed' <<<"$last" | grep -oE '[0-9]+' || echo 0)
  s=$(grep -oE '[0-9]+ skipped' <<<"$last" | grep -oE '[0-9]+' || echo 0)
  passed=$((passed + n))
  skipped=$((skipped + s))
  counted="$n passed"
  [ "$s" = 0 ] || counted="$counted, $s skipped"
}
count_ctest() {
  local n
  n=$(grep -oE 'tests passed out of [0-9]+' "$logs/$1.log" | grep -oE '[0-9]+$')
  passed=$((passed + n))
  counted="$n passed"
}

stage "installing test tools and the package into $(python3 -c 'import sys; print(sys.prefix)')"
if [ ! -f /usr/include/gtest/gtest.h ]; then
  quietly apt apt-get update
  quietly apt-gtest apt-get install -y libgtest-dev
fi
python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
quietly test-tools python3 -m pip install -q cmake ninja numpy pytest pytest-xdist scipy \
  "dask[distributed]" tqdm
# The package and the C++ tests come from one build tree, so that the kernels
# are compiled once for both (they are most of the run's compile time).
build=build/wheel
with_tests=(--config-settings=build-dir="$build" --config-settings=cmake.define.QUORVANE_BUILD_TESTS=ON)
CMAKE_BUILD_PARALLEL_LEVEL="$build_jobs" quietly pip-package python3 -m pip install -q \
  "${with_tests[@]}" .

# The Ctrl-C tests first, alone: their latency bound is for a machine that
# runs only them.
stage "running the Python tests of Ctrl-C"
quietly python-interrupt bash -c 'cd tests && python3 -m pytest -q -p no:cacheprovider test_interrupt.py'
count_pytest python-interrupt
echo "Python tests of Ctrl-C: $counted"

# The module and the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, built while the tests below run: at the lowest
# priority, so that it takes only the processors they leave idle. The module
# goes into its own directory, which the sanitized Python tests put first on
# their path, so the normal install stays.
san=build/sanitize
rm -rf "$san/site"
stage "running the C++ tests (building the module and the C++ tests under ASan and UBSan meanwhile)"
QUORVANE_SANITIZE=address,undefined CMAKE_BUILD_PARALLEL_LEVEL="$build_jobs" setsid nice -n 19 \
  python3 -m pip install -q --no-deps --target "$san/site" --config-settings=build-dir="$san/wheel" \
  --config-settings=cmake.define.QUORVANE_BUILD_TESTS=ON . >"$logs/asan-package.log" 2>&1 &
asan_build=$!
# In a session of its own, so that a failed stage stops the whole build.
trap 'kill -- -"$asan_build" 2>/dev/null || true' EXIT
quietly cpp-tests ctest --test-dir "$build" --output-on-failure -j "$test_jobs"
count_ctest cpp-tests
echo "C++ tests: $counted"

# On every processor (pytest-xdist), each worker a process of its own.
stage "running the Python tests"
quietly python-tests bash -c \
  "cd tests && python3 -m pytest -q -p no:cacheprovider -n $test_jobs --ignore=test_interrupt.py ."
count_pytest python-tests
echo "Python tests: $counted"

# Second pass, under sanitizers; a report fails the run.
stage "waiting for the build under ASan and UBSan"
if ! wait "$asan_build"; then
  cat "$logs/asan-package.log"
  echo "tools/test.sh: stopped: the build under sanitizers failed (log: $logs/asan-package.log)"
  exit 1
fi
trap - EXIT
stage "running the Python tests with the module under ASan and UBSan"
# The interpreter keeps its objects alive at exit, so leak checking stays off
# in Python; the C++ tests below check leaks. AddressSanitizer writes to
# asan.<pid> files, where the warnings of the tests that ask for impossible
# allocations ("failed to allocate 0x... bytes") are expected and anything
# else is a finding.
asan_options="halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:detect_odr_violation=0"
ubsan_options="halt_on_error=1:print_stacktrace=1"
asan_logs="$(pwd)/$logs/asan"
asan_status=0
# The finite-difference checks repeat their kernel calls on nudged inputs, the
# same code and memory paths as the calls of the other tests: they add nothing
# under a sanitizer and are left out there. The rest on every processor, then
# the Ctrl-C tests alone.
asan_pytest() {
  local log=$1
  shift
  (cd tests && PYTHONPATH="$(pwd)/../$san/site" PYTHONMALLOC=malloc QUORVANE_TESTS_ASAN=1 \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$asan_logs:$asan_options" UBSAN_OPTIONS="$ubsan_options" \
    python3 -m pytest -q -p no:cacheprovider "$@") >"$logs/$log.log" 2>&1
}
asan_log=python-asan
asan_pytest python-asan -n "$test_jobs" -k "not differences" --ignore=test_interrupt.py . ||
  asan_status=$?
if [ "$asan_status" = 0 ]; then
  asan_log=python-asan-interrupt
  asan_pytest python-asan-interrupt test_interrupt.py || asan_status=$?
fi
expected='^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$'
findings=$(cat "$asan_logs".* 2>/dev/null | grep -vE "$expected" || true)
if [ "$asan_status" != 0 ] || [ -n "$findings" ]; then
  cat "$logs/$asan_log.log"
  echo "$findings"
  echo "tools/test.sh: stopped: the Python tests under AddressSanitizer failed (log: $logs/$asan_log.log)"
  exit 1
fi
warnings=$(cat "$asan_logs".* 2>/dev/null | grep -cE "$expected" || true)
count_pytest python-asan
n_asan=$counted
count_pytest python-asan-interrupt
echo "Python tests, module under ASan and UBSan: $n_asan; of Ctrl-C: $counted ($warnings" \
  "expected allocation-failure warnings from the tests of impossible sizes)"

# Built with the module above, in the same tree.
stage "running the C++ tests under ASan and UBSan"
ASAN_OPTIONS="detect_leaks=1:$asan_options" UBSAN_OPTIONS="$ubsan_options" \
  quietly asan-tests ctest --test-dir "$san/wheel" --output-on-failure -j "$test_jobs"
count_ctest asan-tests
echo "C++ tests under ASan and UBSan, leaks checked: $counted"

stage "building and running the worker pool tests under TSan"
quietly tsan-configure cmake -S . -B "$san/cpp-tsan" -G Ninja -DQUORVANE_BUILD_TESTS=ON \
  -DQUORVANE_BUILD_MODULE=OFF -DQUORVANE_SANITIZE=thread
quietly tsan-build cmake --build "$san/cpp-tsan" -j "$build_jobs" --target pool_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  quietly tsan-tests ctest --test-dir "$san/cpp-tsan" --output-on-failure -R WorkerPool
count_ctest tsan-tests
echo "worker pool tests under TSan: $counted"

stage "done"
echo "all: $passed passed, 0 failed$([ "$skipped" = 0 ] || echo ", $skipped skipped")"
