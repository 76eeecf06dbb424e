#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# unit tests (plain and under ASan/UBSan), the fuzzers briefly, and the
# Python tests against the installed module and against a sanitizer build of
# it. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
PY=$PWD/.venv/bin/python
export PATH="$PWD/.venv/bin:$PATH"

echo "== C++ unit tests"
cmake -S . -B build/test -G Ninja -DQUILIX_TESTS=ON -DQUILIX_PYTHON=OFF -DQUILIX_WERROR=ON \
  -DQUILIX_BENCH=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j"$(nproc)"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILIX_TESTS=ON -DQUILIX_PYTHON=OFF \
  -DQUILIX_SANITIZE=ON -DQUILIX_WERROR=ON >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$(nproc)"

if compgen -G "fuzz/*.cpp" >/dev/null; then
  echo "== fuzzing (about a minute per target)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILIX_FUZZ=ON -DQUILIX_PYTHON=OFF >/dev/null
  cmake --build build/fuzz
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    work=build/fuzz/corpus-$name
    mkdir -p "$work"
    "build/fuzz/$name" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
      "$work" "fuzz/corpus/$name"
  done
fi

echo "== Python tests"
$PY -m pip install -q --no-build-isolation --disable-pip-version-check \
  -C cmake.define.QUILIX_TEST_HOOKS=ON -C cmake.define.QUILIX_WERROR=ON -C build-dir=build/wheel .
$PY -m pytest -q tests/python

echo "== Python tests against the module built with ASan and UBSan"
# The interpreter is not built with the sanitizers, so their runtimes are
# preloaded; leak detection is off, as the interpreter's own allocations that
# live until exit would be reported. The suite peaks near 1.5 GiB resident;
# a process that grows past 6 GiB ends with the sanitizer's report, before
# the machine runs out of memory and the kernel kills whatever it picks.
# An allocation no allocator can make returns NULL, as it does without the
# sanitizer, so that the tests of what quilix does then (MemoryError) run.
cmake -S . -B build/py-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILIX_SANITIZE=ON \
  -DQUILIX_TEST_HOOKS=ON -DQUILIX_WERROR=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/py-asan
asan_cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' build/py-asan/CMakeCache.txt)
LD_PRELOAD="$("$asan_cxx" -print-file-name=libasan.so) $("$asan_cxx" -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:hard_rss_limit_mb=6144:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  PYTHONPATH="$PWD/build/py-asan" \
  $PY -m pytest -q tests/python
