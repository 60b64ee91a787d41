#!/usr/bin/env bash
# Builds the frame-session fuzz target with clang (libFuzzer, ASan + UBSan) and
# runs it for a bounded time.
#   scripts/fuzz_frame_session.sh [build-dir]      (default: build-fuzz)
#   FUZZ_SECONDS=300 scripts/fuzz_frame_session.sh (default: 60 seconds)
# New inputs go to <build-dir>/tests/net/fuzz_corpus; a crash leaves its input
# in the current directory as crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DSIVENTO_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j"$(nproc)" --target net_session_fuzz
mkdir -p "$build/tests/net/fuzz_corpus"
"$build/tests/net/net_session_fuzz" -max_total_time="$seconds" -rss_limit_mb=4096 \
  "$build/tests/net/fuzz_corpus" "$root/tests/net/fuzz_seeds"
