#!/usr/bin/env bash
# The main job: build, install into a temporary install directory, and show
# what the install directory holds.  (Becomes a backup and restore of a sample
# tree once the backup and restore commands exist.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
Qorvane=$(mktemp -d /tmp/qorvane.XXXXXX)
export Qorvane
trap 'rm -rf "$Qorvane"' EXIT
cmake --install "$build" --prefix "$Qorvane" >/dev/null
echo "Install directory $Qorvane:"
ls -l "$Qorvane"
