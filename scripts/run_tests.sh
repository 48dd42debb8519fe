#!/usr/bin/env bash
# The test command. Installs what the tests need on a fresh machine and runs
# the nox sessions of noxfile.py: the C++ engine tests and the Python tests,
# then (always under CI, otherwise unless DECIMORA_SKIP_SANITIZE=1) the
# sanitizer, valgrind and fuzz sessions.
#
# Usage: bash scripts/run_tests.sh [pytest arguments]
# Settings: PYTHON (python3; the interpreter the sessions' environments are
# made from), DECIMORA_DEPS (newest or lowest), DECIMORA_JOBS, FUZZ_SECONDS,
# DECIMORA_MESHES, DECIMORA_SKIP_SANITIZE.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
full=0
if [ "${CI:-}" = true ] || [ "${DECIMORA_SKIP_SANITIZE:-0}" != 1 ]; then full=1; fi

# System packages, installed only when missing: a C++ compiler and GoogleTest,
# and for the full run valgrind, clang and its fuzzer runtime (libclang-rt-dev).
need_apt=()
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
if [ "$full" = 1 ]; then
  command -v valgrind >/dev/null 2>&1 || need_apt+=(valgrind)
  command -v clang++ >/dev/null 2>&1 || need_apt+=(clang)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
    need_apt+=(libclang-rt-dev)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "== apt-get install ${need_apt[*]}"
  $SUDO apt-get update -qq
  # Nothing already installed is upgraded, the packages' dependencies
  # included: a package the install would upgrade is held at its installed
  # version, and so is any new package built from the same source (it has
  # the same new version, as libc6-i386 has libc6's). An install that cannot
  # be had without an upgrade fails with apt's reason.
  pins=()
  for _ in 1 2 3; do
    sim=$(apt-get install -s --no-install-recommends "${need_apt[@]}" ${pins[@]+"${pins[@]}"}) || break
    upgrades=$(sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\) .*/\1 \2 \3/p' <<<"$sim")
    [ -n "$upgrades" ] || break
    while read -r name installed candidate; do
      pins+=("$name=$installed")
      while read -r other version; do
        [ "$version" != "$candidate" ] || pins+=("$other=$installed")
      done < <(sed -n 's/^Inst \([^ []*\) (\([^ ]*\) .*/\1 \2/p' <<<"$sim")
    done <<<"$upgrades"
    mapfile -t pins < <(printf '%s\n' "${pins[@]}" | sort -u)
  done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-upgrade --no-install-recommends \
    "${need_apt[@]}" ${pins[@]+"${pins[@]}"}
fi

# nox in an environment of its own, made from $PYTHON; the sessions make
# theirs under .nox/ from the same interpreter.
runner=.nox/.runner
version='import sys; print(sys.version)'
if [ ! -x "$runner/bin/python" ] || [ "$("$runner/bin/python" -c "$version")" != "$("$PYTHON" -c "$version")" ]; then
  rm -rf "$runner"
  "$PYTHON" -m venv "$runner"
fi
"$runner/bin/python" -m pip install -q --upgrade pip "nox>=2024.10.9"
nox=("$runner/bin/python" -m nox --no-color)

"${nox[@]}" -s cpp python -- "$@"
"${nox[@]}" -s exactness
if [ "$full" = 1 ]; then
  # About ten minutes on a 15-core machine, valgrind most of it.
  "${nox[@]}" -s asan cpp_asan tsan valgrind fuzz
fi
