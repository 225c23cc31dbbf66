# Sourced by the main job and the benchmarks, from the repository's top:
# builds BUILD_DIR (default build) with QOR_JOBS jobs (default all cores) and
# installs it into a fresh temporary install directory $Qorvane inside
# $work, which is removed when the script exits.
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${QOR_JOBS:-$(nproc)}" >/dev/null
work=$(mktemp -d /tmp/qorvane.XXXXXX)
trap 'rm -rf "$work"' EXIT
Qorvane=$work/install
export Qorvane
cmake --install "$build" --prefix "$Qorvane" >/dev/null
mkdir -p "$Qorvane/log" "$Qorvane/index"
