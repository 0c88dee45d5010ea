#!/bin/bash
# A full update of a 256 MiB system archive, on the extract path and on the
# move path, beside the floor each path cannot go below, measured in the
# same run on the same testbed:
#   extract path: "xz -T1 -cd" of the same archive, plus the 5-second
#                 verification pause the update sequence requires;
#   move path:    copying the archive to the other volume and checksumming
#                 it, plus the same pause.
# Runs inside kest-testbed with bench/update_fixture (see the README).
# Usage: update_bench.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1 build=$2
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
package() { "$src/testbed/make-update-package" --updater "$build/updater/updater" --system-kib 262144 "$@"; }
clean() { rm -rf /volume1/Kest* /volume1/checksum.kest /volume1/kestb@ckup /volume2/* /volume1/floor.tar; }

echo "making a package with a 256 MiB system archive ..."
package /volume1/pkg >/dev/null
cp /volume1/pkg/hda1.tgz /volume1/hda1.copy
printf 'archive: %s bytes compressed, %s KiB declared\n' "$(stat -c %s /volume1/pkg/hda1.tgz)" \
  "$(sed -n 's/^extractsize="\(.*\)"/\1/p' /volume1/pkg/VERSION)"

clean
t0=$(now); (cd /volume1/pkg && ./updater -x >/dev/null 2>&1); status=$?; t1=$(now)
t2=$(now); xz -T1 -cd /volume1/pkg/hda1.tgz > /volume1/floor.tar; sleep 5; t3=$(now)
extract=$(secs "$t0" "$t1") extract_floor=$(secs "$t2" "$t3")
printf 'extract path: updater %.2f s (exit %d), floor %.2f s, ratio %.3f\n' "$extract" "$status" "$extract_floor" \
  "$(ratio "$extract" "$extract_floor")"

clean
cp /volume1/hda1.copy /volume1/pkg/hda1.tgz
t0=$(now); (cd /volume1/pkg && ./updater -v /volume2 >/dev/null 2>&1); status=$?; t1=$(now)
[ -f /volume2/KestUpgrade.tar.gz ] || echo "warning: the move path was not taken"
rm -f /volume2/*
t2=$(now); cp /volume1/hda1.copy /volume2/floor.tgz && (cd /volume2 && /usr/bin/cksum -o 3 floor.tgz >/dev/null); sync; sleep 5; t3=$(now)
move=$(secs "$t0" "$t1") move_floor=$(secs "$t2" "$t3")
printf 'move path:    updater %.2f s (exit %d), floor %.2f s, ratio %.3f\n' "$move" "$status" "$move_floor" \
  "$(ratio "$move" "$move_floor")"
