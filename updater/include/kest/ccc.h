/*
 * Virtualization-cluster ("ccc") checks before and around an update.
 *
 * Conventions as in kest/progress.h. The work is done by the
 * virtualization package's tools, run by path and waited for; these
 * functions choose the tool and read its exit status. The files and tools:
 *   /usr/kest/etc/ccc/cccinfo.conf            runccc=yes on a cluster host
 *   /usr/kest/etc/ccc/incompatible.upgrading  an incompatible upgrade runs
 *   /tmp/.ccc.force.incompatible.upgrade      treat the new version as incompatible
 *   /tmp/ccc.compatibility.record.overwrite.qc  vernum_compatible, critnum_compatible
 *   CCC_TOOL, CCC_PREPARE_SYSTEM, CCC_PREPARE_PACKAGE, CCC_GUEST_TOOL below
 */
#ifndef KEST_UPDATER_CCC_H
#define KEST_UPDATER_CCC_H

#ifdef __cplusplus
extern "C" {
#endif

#define CCC_TOOL "/var/packages/Virtualization/target/bin/kestccctool"
#define CCC_PREPARE_SYSTEM "/usr/kest/bin/kestcccupgradeprepare"
#define CCC_PREPARE_PACKAGE "/var/packages/Virtualization/target/bin/kestcccupgradeprepare"
#define CCC_GUEST_TOOL "/var/packages/Virtualization/target/bin/kestcccguest"

/* 1 when this host runs the cluster, else 0. */
int CCCIsRunning(void);
/* 1 while the cluster is in an incompatible upgrade, else 0. */
int CCCIsIncompatibleUpgrading(void);
/* 0 compatible, 2 incompatible, 1 when the local version can't be read. */
int CCCCheckCompatible(void);
/* 0 pass, 1 cluster not healthy, 2 virtual machines still running, -1 error. */
int CCCHostUpgradePreHardCheck(void);
/* 0 nothing to report, 1 the user must be warned, -1 error or old package. */
int CCCHostUpgradePreSoftCheck(void);
/*
 * 0 ready (guests shut down where no preparation is needed), 1 already in
 * an incompatible upgrade, 4 no preparation program or it can't run, -1
 * error, or the preparation program's exit status.
 */
int CCCHostUpgradePrepare(void);
/* 0 when the rollback ran (its status is not examined), -1 when it could not. */
int CCCRollbackUpgradePrepare(void);
/* The guest tool's result; callers ignore it. */
int CCCShutdownGuests(void);

#ifdef __cplusplus
}
#endif

#endif
