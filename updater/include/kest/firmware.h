/*
 * The BIOS and factory-partition steps of a flash update. Both run in the
 * folder that holds the firmware files (the package, or the folder named
 * with -b/-f). Conventions as in kest/progress.h.
 */
#ifndef KEST_UPDATER_FIRMWARE_H
#define KEST_UPDATER_FIRMWARE_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Flashes "bios.ROM" with the vendor's tool ("./H2OFFT-Lx64", its
 * "platform.ini" and the memory-access module) while the EFI partition is
 * mounted under the boot-device lock. 0 when done or there is no image;
 * -1 on failure (a tool failure leaves 0x2A00 in the error record). The
 * module is unloaded and the EFI partition unmounted on every path.
 */
int UPDTUpgradeBios(void);

/*
 * No model needs a factory-partition update: sets *flag to 0 and releases
 * the factory partition's mount and lock if this process holds them. 0.
 */
int UPDTUpgradeFactory(int *flag);

#ifdef __cplusplus
}
#endif

#endif
