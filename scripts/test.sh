#!/usr/bin/env bash
# Builds the project and runs its tests: a release build with warnings as
# errors, the same tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the C records' layout checks compiled for the 32-bit ARM target.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

echo "== layout check for the 32-bit ARM hard-float target"
printf '#include "sivento.h"\nint main(void) { return 0; }\n' > /tmp/sivento_abi_check.c
arm-linux-gnueabihf-gcc -std=c11 -mfloat-abi=hard -Iinclude -c /tmp/sivento_abi_check.c -o /tmp/sivento_abi_check.o
arm-linux-gnueabihf-g++ -std=c++17 -mfloat-abi=hard -Iinclude -x c++ -c /tmp/sivento_abi_check.c -o /tmp/sivento_abi_check.o
echo "layout check passed"

echo "== formatting"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
echo "formatting check passed"

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) | tee "$dir/ctest.log"
  local n
  n=$(sed -n 's/.*100% tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")
  [ -n "$n" ] || { echo "no test ran in $dir" >&2; exit 1; }
  total=$((total + n))
}
total=0

echo "== release build"
run_suite build-release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DSIVENTO_SANITIZE=address,undefined

echo "== fuzzing the frame servers' receive path (libFuzzer, bounded)"
mkdir -p "$here/build-fuzz"
if ! FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash scripts/fuzz_frame_session.sh "$here/build-fuzz" \
    > "$here/build-fuzz/fuzz.log" 2>&1; then
  tail -n 60 "$here/build-fuzz/fuzz.log"
  echo "fuzzing failed" >&2
  exit 1
fi
grep -E '^Done [0-9]+ runs' "$here/build-fuzz/fuzz.log"
total=$((total + 1))

echo "tests: $total passed, 0 failed"
