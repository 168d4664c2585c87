#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang 16, libc++, ASan, UBSan) and runs
# each one for a number of runs, seeded with the checked-in corpus.
#   scripts/fuzz.sh [runs] [target...]     runs: default 1000000; targets: all
# The build directory is build/fuzz (or $VORN_FUZZ_BUILD). New inputs go to its
# found/<target>/ and never into fuzz/corpus/; a failing input is kept as its
# findings/<target>-crash-<hash>.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-1000000}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(settings timestamp_plus gitdir_file tracked_error_text windows_command_line)
fi

build="${VORN_FUZZ_BUILD:-build/fuzz}"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build"

mkdir -p "$build/findings"
# The .git file target writes a file per run: on a disk file system that costs
# more than everything else together.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

report=()
status=0
for target in "${targets[@]}"; do
    found="$build/found/$target"
    mkdir -p "$found"
    log="$build/fuzz_$target.log"
    start=$(date +%s)
    if "$build/fuzz/fuzz_$target" -runs="$runs" -print_final_stats=1 \
        -artifact_prefix="$build/findings/$target-" "$found" "fuzz/corpus/$target" >"$log" 2>&1; then
        outcome=ok
    else
        outcome="FAILED (see $log)"
        status=1
    fi
    seconds=$(($(date +%s) - start))
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    report+=("$(printf '%-22s %10s runs %6ss  %s' "$target" "${done_runs:-?}" "$seconds" "$outcome")")
done

printf '%s\n' "${report[@]}"
exit "$status"
