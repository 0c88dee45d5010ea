/*
 * The appliance's key source for the PKI vault: the current key and nonce,
 * and the legacy key older systems sealed the vault with. Keys are 32
 * bytes, the nonce 24 (the sizes of the vault's secret-key cipher). Each
 * call returns 0, or -1 when the material can't be had.
 *
 * Here: the current key and the nonce are derived from the appliance's
 * key seed (/run/kest-platform/vault_seed, one line; a built-in seed when
 * absent), the legacy key from the processor's identity in /proc/cpuinfo
 * (vendor, family, model, stepping, model name of the first processor).
 */
#ifndef KESTKEYSOURCE_H
#define KESTKEYSOURCE_H

#ifdef __cplusplus
extern "C" {
#endif

int KestVaultKeyGet(unsigned char key[32]);
int KestVaultNonceGet(unsigned char nonce[24]);
int KestVaultLegacyKeyGet(unsigned char key[32]);

#ifdef __cplusplus
}
#endif

#endif
