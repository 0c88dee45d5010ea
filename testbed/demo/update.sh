#!/bin/bash
# Runs inside kest-testbed: a full system update from a generated package,
# followed as the update service follows it; then a refused package and a
# rolled-back update.
# Usage: update.sh SOURCE_DIR BUILD_DIR
set -u
src=$1 build=$2
say() { printf '\n== %s\n' "$*"; }
boot() { mkdir -p /tmp/look && mount -o ro /dev/kestboot2 /tmp/look && ls -l /tmp/look | grep -v -e '^total' -e lost+found | sed 's/^/   /'; umount /tmp/look; }
package() { "$src/testbed/make-update-package" --updater "$build/updater/updater" "$@" >/dev/null; }
# The update service's view: phase and percentage as they change. On a
# terminal one line changes in place (with the seconds gone by); otherwise
# a line per change.
follow() {
  local last= now start=$SECONDS
  while kill -0 "$1" 2>/dev/null; do
    now=$(cut -d: -f1,2 /tmp/update.progress 2>/dev/null)
    if [ -t 1 ]; then
      printf '\r   progress %-8s %3d s' "${now:-...}" $((SECONDS - start))
    elif [ -n "$now" ] && [ "$now" != "$last" ]; then
      printf '   progress %s\n' "$now"
    fi
    last=$now
    sleep 0.05
  done
  [ -t 1 ] && printf '\r%40s\r' ''
  return 0
}
run() {  # run the package's updater in the background, follow it, print its status
  rm -f /tmp/update.progress
  (cd /volume1/pkg && exec ./updater "$@" >/tmp/updater.out 2>&1) &
  local pid=$!
  follow "$pid"
  wait "$pid"
  local status=$?
  printf '   progress %s (final)\n   exit status %d\n' "$(cut -d: -f1,2 /tmp/update.progress)" "$status"
}

say "A package built for this appliance (testbed/make-update-package)"
package --packages --sas-tool --system-kib 65536 /volume1/pkg
ls -l /volume1/pkg | grep -v '^total' | sed 's/^/   /'
grep -E '^(productversion|buildnumber|extractsize)=' /volume1/pkg/VERSION | sed 's/^/   /'

say "Boot partition before"
boot

say "updater, started from inside the package"
run

say "Boot partition after (new images, new checksum.kest)"
boot
say "Staged for the next boot on /volume1"
ls -l /volume1 | grep -v -e '^total' -e ' pkg$' | sed 's/^/   /'
echo "   checksum.kest: $(cat /volume1/checksum.kest)"
say "System Migration copy on the system partition (/.kest/patch)"
mount -o ro /dev/sda1 /tmp/look && ls /tmp/look/.kest/patch | sed 's/^/   /'; umount /tmp/look
say "The update log (/var/log/kestupdate.log)"
sed 's/^/   /' /var/log/kestupdate.log

say "A refused package: the same build again"
rm -rf /volume1/pkg /volume1/Kest* /volume1/checksum.kest /volume1/sas_fw_upgrade_tool
package --build "$(sed -n 's/^buildnumber="\(.*\)"/\1/p' /etc.defaults/VERSION)" /volume1/pkg
run
echo "   $(tail -1 /var/log/kestupdate.log)"

say "A rolled-back update: the BIOS flash tool fails after the images were written"
rm -rf /volume1/pkg
package --bios /volume1/pkg
mkdir -p /lib/modules && : > /lib/modules/phy_alloc_0815_x64.ko
echo '*|1|0|' > /run/kest-platform/scenario/H2OFFT-Lx64
zimage() { mount -o ro /dev/kestboot2 /tmp/look && md5sum < /tmp/look/zImage; umount /tmp/look; }
before=$(zimage)
run
after=$(zimage)
grep -E 'fail to upgrade BIOS|Restoring|Copying file' "$KEST_TESTBED_LOG" | sed 's/^[0-9] [a-z.]* /   log: /'
echo "   $(tail -1 /var/log/kestupdate.log)"
echo "   zImage before the run and after the rollback: $([ "$before" = "$after" ] && echo identical || echo DIFFERENT)"
echo "   backup folder kestb@ckup left: $([ -e /volume1/kestb@ckup ] && echo yes || echo no)"
