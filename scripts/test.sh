#!/usr/bin/env bash
# Builds the project and runs its tests: the C records' layout and the
# library's float arithmetic checked with the 32-bit ARM target's compiler,
# the EXIF reader's tests built for that target and run under qemu, a
# release build with warnings as errors, the same tests under AddressSanitizer
# + UndefinedBehaviorSanitizer, the tracking, framing and network tests under
# ThreadSanitizer, and a bounded fuzz run of the frame servers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

echo "== layout check for the 32-bit ARM hard-float target"
printf '#include "sivento.h"\nint main(void) { return 0; }\n' > /tmp/sivento_abi_check.c
arm-linux-gnueabihf-gcc -std=c11 -mfloat-abi=hard -Iinclude -c /tmp/sivento_abi_check.c -o /tmp/sivento_abi_check.o
arm-linux-gnueabihf-g++ -std=c++17 -mfloat-abi=hard -Iinclude -x c++ -c /tmp/sivento_abi_check.c -o /tmp/sivento_abi_check.o
echo "layout check passed"

arm_dir=$(mktemp -d)  # the ARM target's builds
trap 'rm -rf "$arm_dir"' EXIT

# The EXIF reader's own tests (tests/platform_image/exif_reader_test.cpp)
# built for the ARM target and run under qemu, where size_t has 32 bits as
# on the camera: offsets and counts near 2^32 must be read as on the host.
# The reader needs no other library; GoogleTest is built from the sources
# libgtest-dev ships, and everything is linked statically, so that qemu
# needs no ARM libraries. The linker's warning that GoogleTest's result
# streaming (not used here) calls getaddrinfo, which a static program runs
# only with glibc's shared libraries, is left out.
echo "== EXIF reader tests on the 32-bit ARM hard-float target (qemu)"
gtest_src=/usr/src/googletest/googletest
exif_flags=(-std=c++17 -O2 -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard
  -isystem "$gtest_src/include")
mkdir -p "$arm_dir/exif"
for src in "$gtest_src/src/gtest-all.cc" "$gtest_src/src/gtest_main.cc"; do
  arm-linux-gnueabihf-g++ "${exif_flags[@]}" -I"$gtest_src" -c "$src" \
    -o "$arm_dir/exif/$(basename "$src" .cc).o"
done
for src in platform/image/ExifOrientation.cpp tests/platform_image/exif_reader_test.cpp; do
  arm-linux-gnueabihf-g++ "${exif_flags[@]}" -Wall -Wextra -Werror -Iplatform/image -c "$src" \
    -o "$arm_dir/exif/$(basename "$src" .cpp).o"
done
arm-linux-gnueabihf-g++ -static "$arm_dir"/exif/*.o -o "$arm_dir/exif/exif_reader_test" 2>&1 |
  { grep -v -e "getaddrinfo" -e "in function .*MakeConnection" || true; } >&2
if ! qemu-arm-static "$arm_dir/exif/exif_reader_test" > "$arm_dir/exif/test.log" 2>&1; then
  cat "$arm_dir/exif/test.log"
  echo "the EXIF reader's tests failed on the ARM target" >&2
  exit 1
fi
echo "EXIF reader tests passed on the ARM target: $(grep -E '^\[  PASSED  \]' "$arm_dir/exif/test.log")"

echo "== formatting"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
echo "formatting check passed"

# The library's float rules round every product before it is added. Built for
# the camera (Cortex-A7, VFPv4) with the library's own flags, which CMake
# writes to sivento_cxx_flags.txt, no source may hold a fused multiply-add, or
# the camera's results would differ in their low bits from the ones the host
# tests check. Of glog, gflags and Boost the library compiles only headers,
# and those the host's packages install are the same on every Debian
# architecture (Boost's are Multi-Arch: same; the generated parts of glog's
# and gflags' only switch on standard C headers that every glibc has). Only
# those three folders go on the include path, so no other host header reaches
# the cross compiler. -Wno-psabi hides GCC's note that GCC 10.1 changed how
# std::pair is passed.
echo "== fused multiply-adds in the library built for the ARM target"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
read -r -a arm_flags < build-release/sivento_cxx_flags.txt
arm_flags+=(-Wno-psabi -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard)
mkdir -p "$arm_dir/include"
ln -s /usr/include/glog /usr/include/gflags /usr/include/boost "$arm_dir/include/"
arm_includes=(-ICorvel -Iinclude -isystem "$arm_dir/include")
for d in platform/*/; do arm_includes+=("-I${d%/}"); done
fused=0
for src in Corvel/*.cpp; do
  asm="$arm_dir/$(basename "$src" .cpp).s"
  arm-linux-gnueabihf-g++ "${arm_flags[@]}" "${arm_includes[@]}" -S "$src" -o "$asm"
  n=$(grep -cE '^\s+vfn?m[as][.[:space:]]' "$asm" || true)
  [ "$n" -eq 0 ] || echo "$src: $n fused multiply-add instructions (vfma/vfms/vfnma/vfnms)"
  fused=$((fused + n))
done
[ "$fused" -eq 0 ] || { echo "the library must be built with -ffp-contract=off" >&2; exit 1; }
echo "float check passed: no fused multiply-add"

# run_suite DIR [TEST...] [-- CMAKE_OPTION...]: configures DIR, builds it
# (only the named tests' targets, when tests are named) and runs those tests,
# or all of them.
run_suite() {
  local dir=$1; shift
  local tests=() build=() select=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do tests+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  if [ ${#tests[@]} -gt 0 ]; then
    build=(--target "${tests[@]}")
    select=(-R "^($(IFS='|'; echo "${tests[*]}"))\$")
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${build[@]}"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${select[@]}") | tee "$dir/ctest.log"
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
  run_suite build-asan -- -DSIVENTO_SANITIZE=address,undefined
# The tests of the parts that share state between threads without the
# inference engine (whose OpenCV/TBB workers the sanitizer cannot see into);
# tests/tsan.supp holds the suppressions.
echo "== ThreadSanitizer build: tracking, framing and network tests"
run_suite build-tsan framing_test tracking_settings_test tracking_table_test \
  tracking_report_test net_toolkit_test net_session_test -- -DSIVENTO_SANITIZE=thread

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
