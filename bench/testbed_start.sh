#!/bin/bash
# Start and stop of a testbed around /bin/true, default and bare fixture,
# beside the same command started by a plain shell, in the same run.
# Usage: bench/testbed_start.sh BUILD_DIR [RUNS]
set -eu
testbed=$1/testbed/kest-testbed runs=${2:-5}
mean_ms() {  # mean wall time of "$@" over $runs runs, in ms
  local t0 t1
  t0=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  t1=$(date +%s%N)
  awk -v d=$((t1 - t0)) -v n="$runs" 'BEGIN { printf "%.1f", d / n / 1e6 }'
}
plain=$(mean_ms /bin/sh -c /bin/true)
bare=$(mean_ms "$testbed" --fixture bare -- /bin/true)
default=$(mean_ms "$testbed" -- /bin/true)
printf 'plain shell %s ms; testbed bare %s ms (%.0fx); testbed default %s ms (%.0fx)\n' \
  "$plain" "$bare" "$(awk -v a="$bare" -v b="$plain" 'BEGIN { print a / b }')" \
  "$default" "$(awk -v a="$default" -v b="$plain" 'BEGIN { print a / b }')"
