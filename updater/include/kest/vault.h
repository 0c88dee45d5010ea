/*
 * Re-keying of the PKI vault "/tmp/bootmnt/Sone.9" on the boot partition:
 * a 512-byte file, a 496-byte opaque payload sealed with the current key
 * (secret-key box, 24-byte nonce, 16-byte tag). Conventions as in
 * kest/progress.h; the vault's own messages are logged without location.
 *
 * The new vault is written beside the old one and renamed over it, so a
 * failure at any step leaves a vault that opens with one of the two keys.
 */
#ifndef KEST_UPDATER_VAULT_H
#define KEST_UPDATER_VAULT_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_VAULT_FILE "/tmp/bootmnt/Sone.9"
#define UPDT_VAULT_SIZE 512
#define UPDT_VAULT_PAYLOAD 496

/*
 * Re-seals a vault sealed with the legacy key with the current key, and
 * removes the packages' private copies of the PKI library. Mounts the boot
 * partition under the boot-device lock for the call. 0 when the vault is
 * current or was re-sealed, -1 otherwise.
 */
int UpdateKestPKIVaultKey(void);

#ifdef __cplusplus
}
#endif

#endif
