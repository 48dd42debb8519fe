#!/usr/bin/env bash
# Runs the checks that need special builds, each in its own build folder and
# (for the Python module) its own throwaway virtual environment, so the normal
# install is never touched:
#
#   asan      the pytest suite against the module built with AddressSanitizer
#             and UndefinedBehaviorSanitizer, the runtimes preloaded into the
#             interpreter
#   cpp       the C++ engine tests built with both sanitizers
#   valgrind  the pytest suite once under valgrind memcheck (plain build)
#   fuzz      the engine fuzz target (clang, libFuzzer) for FUZZ_SECONDS
#
# Usage: bash scripts/sanitize.sh [asan] [cpp] [valgrind] [fuzz]   (default: all four)
# Settings: PYTHON (python3), FUZZ_SECONDS (60), VALGRIND_TESTS (pytest
# arguments for the valgrind run; default the whole suite except the leak
# tests, whose hundreds of repeated calls give memcheck nothing new and take
# a third of its time), SANITIZE_VENVS (parent folder of the throwaway
# environments; default a temporary folder, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

PYTHON=${PYTHON:-python3}
JOBS=$(nproc 2>/dev/null || echo 2)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
VENVS=${SANITIZE_VENVS:-$(mktemp -d /tmp/decimora-sanitize.XXXXXX)}
STEPS=("$@")
[ ${#STEPS[@]} -gt 0 ] || STEPS=(asan cpp valgrind fuzz)

wants() {
  local s
  for s in "${STEPS[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

# System packages: clang and its runtimes for the fuzz target, valgrind, and
# GoogleTest for the C++ tests.
need_apt=()
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
if wants fuzz; then
  command -v clang++ >/dev/null 2>&1 || need_apt+=(clang)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need_apt+=(libclang-rt-14-dev)
fi
if wants valgrind; then
  command -v valgrind >/dev/null 2>&1 || need_apt+=(valgrind)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

# A virtual environment that sees the machine's numpy, trimesh, pytest and
# hypothesis but gets its own decimora.
make_venv() {
  local dir=$1
  shift
  "$PYTHON" -m venv --system-site-packages "$dir"
  # Unstripped, so that sanitizer and valgrind reports name the source lines.
  "$dir/bin/python" -m pip install -q --upgrade --force-reinstall --no-deps -C install.strip=false "$@" "$ROOT"
}

pytest_args=(-q -p no:cacheprovider "$ROOT/tests")
failed=()

if wants asan; then
  echo "== pytest under AddressSanitizer + UndefinedBehaviorSanitizer"
  t0=$(date +%s)
  make_venv "$VENVS/asan" -C cmake.define.DECIMORA_SANITIZE=ON -C build-dir=build-asan
  asan_runtime=$(gcc -print-file-name=libasan.so)
  ubsan_runtime=$(gcc -print-file-name=libubsan.so)
  # The interpreter's own allocations at exit are not ours: no leak report.
  # Leaks of the module are the business of tests/test_leaks.py.
  if ! (cd "$VENVS" && LD_PRELOAD="$asan_runtime $ubsan_runtime" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:print_summary=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        PYTHONFAULTHANDLER=1 \
        "$VENVS/asan/bin/python" -m pytest "${pytest_args[@]}"); then
    failed+=(asan)
  fi
  echo "== asan: $(elapsed "$t0")"
fi

if wants cpp; then
  echo "== C++ engine tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  t0=$(date +%s)
  cmake -S . -B build-tests-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDECIMORA_PYTHON=OFF \
    -DDECIMORA_TESTS=ON -DDECIMORA_SANITIZE=ON >/dev/null
  cmake --build build-tests-asan -j "$JOBS"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       ctest --test-dir build-tests-asan --output-on-failure -j "$JOBS"; then
    failed+=(cpp)
  fi
  echo "== cpp: $(elapsed "$t0")"
fi

if wants valgrind; then
  echo "== pytest under valgrind memcheck"
  t0=$(date +%s)
  make_venv "$VENVS/valgrind" -C cmake.build-type=RelWithDebInfo -C build-dir=build-valgrind
  # PYTHONMALLOC=malloc lets memcheck see every allocation. Leaks are not
  # checked here (the interpreter keeps much alive at exit; the module's own
  # leaks are the business of tests/test_leaks.py), only invalid reads and
  # writes, bad frees and decisions on uninitialised memory. The loader,
  # the interpreter and NumPy have reports of their own that are not ours:
  # only reports with a frame in the module or the engine (in the faulting
  # stack or in the stack that allocated or freed the block) count.
  read -r -a selection <<<"${VALGRIND_TESTS:---ignore=$ROOT/tests/test_leaks.py $ROOT/tests}"
  vg_log="$VENVS/valgrind.log"
  vg_ok=1
  if ! (cd "$VENVS" && PYTHONMALLOC=malloc OPENBLAS_NUM_THREADS=1 valgrind --tool=memcheck --leak-check=no \
        --num-callers=40 --log-file="$vg_log" \
        "$VENVS/valgrind/bin/python" -m pytest -q -p no:cacheprovider "${selection[@]}"); then
    vg_ok=0
  fi
  "$PYTHON" "$ROOT/scripts/valgrind_ours.py" "$vg_log" || vg_ok=0
  [ "$vg_ok" -eq 1 ] || failed+=(valgrind)
  echo "== valgrind: $(elapsed "$t0")"
fi

if wants fuzz; then
  echo "== engine fuzz target for ${FUZZ_SECONDS}s"
  t0=$(date +%s)
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDECIMORA_PYTHON=OFF -DDECIMORA_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$JOBS"
  mkdir -p build-fuzz/corpus build-fuzz/crashes
  # Half the cores as parallel workers; the first crash, timeout or
  # sanitizer report stops the run and fails it, with the input kept in
  # build-fuzz/crashes/ (replay: build-fuzz/engine_fuzz FILE).
  workers=$(( JOBS / 2 > 0 ? JOBS / 2 : 1 ))
  if ! build-fuzz/engine_fuzz -fork="$workers" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix=build-fuzz/crashes/ build-fuzz/corpus 2>build-fuzz/fuzz.log; then
    tail -n 80 build-fuzz/fuzz.log
    failed+=(fuzz)
  fi
  echo "fuzz: $workers workers, last status: $(grep -E '^#[0-9]+: cov' build-fuzz/fuzz.log | tail -n 1)"
  echo "== fuzz: $(elapsed "$t0")"
fi

[ -n "${SANITIZE_VENVS:-}" ] || rm -rf "$VENVS"
# Steps, not tests: each of asan, cpp, valgrind and fuzz passes or fails whole.
echo "steps failed: ${failed[*]:-none}"
echo "sanitize: $(( ${#STEPS[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
