#!/usr/bin/env bash
# The main job on the shipped configuration: builds the project and runs the
# single-image probe over the sample photo with the FFD detector.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${SIVENTO_BUILD:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target stillprobe
photo=${1:-$here/.cache/photos/astronaut.png}
"$build/stillprobe" "$here/config" "$photo"
