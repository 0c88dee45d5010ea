/*
 * Re-seals a fixed-size vault file from a legacy key to the current key, using libsodium secretbox
 * with a nonce that both keys share. LoadVault opens the file without following a final symlink,
 * requires a regular file of exactly UPDT_VAULT_SIZE bytes, and decrypts it into a payload.
 * FlushVault seals with the current key and writes a temporary file beside the target, syncs it,
 * renames it over the target and syncs the folder. Rekey, reached through UpdateKestPKIVaultKey,
 * mounts the boot partition and skips the work when the current key already opens the vault.
 * Otherwise it loads with the legacy key, flushes, removes package library copies, wipes the
 * payload and unmounts.
 */
#include "kest/vault.h"

#include <fcntl.h>
#include <libgen.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/boundary.h"
#include "internal/fd.h"
#include "internal/log.h"
#include "internal/vault_flush.h"
#include "kest/bootdev.h"
#include "kestkeysource.h"

namespace kest::updater {

namespace {

// The destructor wipes key and nonce, so every return path in LoadVault and FlushVault clears
// them.
struct Keys {
    unsigned char key[crypto_secretbox_KEYBYTES];
    unsigned char nonce[crypto_secretbox_NONCEBYTES];
    ~Keys() { sodium_memzero(this, sizeof *this); }
};

// Opening UPDT_VAULT_SIZE sealed bytes yields exactly UPDT_VAULT_PAYLOAD plaintext bytes, the rest
// being the MAC.
static_assert(UPDT_VAULT_PAYLOAD + crypto_secretbox_MACBYTES == UPDT_VAULT_SIZE);
static_assert(crypto_secretbox_NONCEBYTES == 24 && crypto_secretbox_KEYBYTES == 32);

// Picks the key getter by `which`; the nonce comes from the same getter for both keys. A partial
// fill on failure is still wiped by ~Keys.
bool GetKeys(VaultKey which, Keys *keys) {
    int got = which == VaultKey::kCurrent ? KestVaultKeyGet(keys->key) : KestVaultLegacyKeyGet(keys->key);
    if (got != 0) {
        syslog(LOG_ERR, "%s", which == VaultKey::kCurrent ? "fail to get key" : "fail to get legacy key");
        return false;
    }
    if (KestVaultNonceGet(keys->nonce) != 0) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

// Critical: the vault's step that failed, with the system's reason.
bool Critical(const char *step, int error) {
    // Always returns false, so callers can write `return Critical(...)`.
    syslog(LOG_CRIT, "unable to %s, %s", step, strerror(error));
    return false;
}

// dirname may modify its argument, hence the copy; "/a/b/vault" gives "/a/b". Syncing the folder
// makes the rename durable, and a failed open or fsync leaves errno for the caller.
bool SyncFolderOf(const std::string &path) {
    std::string copy = path;
    UniqueFd dir(open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && fsync(dir.get()) == 0;
}

}  // namespace

bool LoadVault(const std::string &path, VaultKey which, VaultPayload *payload) {
    Keys keys;
    if (!GetKeys(which, &keys)) return false;
    // O_NOFOLLOW refuses a symlink. O_NONBLOCK keeps a FIFO from blocking the open, and S_ISREG
    // then rejects it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        return false;
    }
    unsigned char sealed[UPDT_VAULT_SIZE];
    bool ok = false;
    // Only one of these logs, and ok is set only when all pass. A wrong key fails the MAC check
    // here, which is how IsCurrent tells the two keys apart.
    if (st.st_size != UPDT_VAULT_SIZE)
        syslog(LOG_CRIT, "invalid Vault: st_size");
    else if (read(fd, sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed))
        syslog(LOG_ERR, "unable to read the Vault");
    else if (crypto_secretbox_open_easy(payload->data(), sealed, sizeof sealed, keys.nonce, keys.key) != 0)
        syslog(LOG_ERR, "fail to decrypt vault");
    else
        ok = true;
    // A close failure turns even a successful decrypt into failure.
    if (close(fd) != 0) return Critical("load the Vault (close)", errno);
    return ok;
}

// Always seals with the current key. Each VaultFault value forces one step to fail with a fixed
// errno: kCreate EACCES, kWrite ENOSPC, kSync EIO, kRename EXDEV.
bool FlushVault(const std::string &path, const VaultPayload &payload, VaultFault fault) {
    Keys keys;
    if (!GetKeys(VaultKey::kCurrent, &keys)) return false;
    unsigned char sealed[UPDT_VAULT_SIZE];
    if (fault == VaultFault::kSeal ||
        crypto_secretbox_easy(sealed, payload.data(), payload.size(), keys.nonce, keys.key) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    // Written beside the old vault on the same partition, then renamed over
    // it: the only copy is never truncated.
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the XXXXXX in `temp` in place, so unlink and rename below use the real
    // name.
    int fd = fault == VaultFault::kCreate ? -1 : mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Critical("flush the Vault (open)", fault == VaultFault::kCreate ? EACCES : errno);
    // Used between create and close, so no failed step leaves the temporary file behind.
    auto abandon = [&](const char *step, int error) {
        close(fd);
        unlink(temp.c_str());
        return Critical(step, error);
    };
    if (fchmod(fd, 0400) != 0) return abandon("flush the Vault (open)", errno);
    if (fault == VaultFault::kWrite || write(fd, sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed))
        return abandon("flush the Vault (write)", fault == VaultFault::kWrite ? ENOSPC : errno);
    if (fault == VaultFault::kSync || fsync(fd) != 0)
        return abandon("flush the Vault (fsync)", fault == VaultFault::kSync ? EIO : errno);
    // errno is saved before unlink, which could overwrite it.
    if (close(fd) != 0) {
        int error = errno;
        unlink(temp.c_str());
        return Critical("flush the Vault (close)", error);
    }
    // rename replaces the vault atomically, and on failure the old vault stays intact.
    if (fault == VaultFault::kRename || rename(temp.c_str(), path.c_str()) != 0) {
        int error = fault == VaultFault::kRename ? EXDEV : errno;
        unlink(temp.c_str());
        return Critical("flush the Vault (rename)", error);
    }
    // By now the new vault is already in place; only its durability is in doubt.
    if (!SyncFolderOf(path)) return Critical("flush the Vault (fsync)", errno);
    return true;
}

}  // namespace kest::updater

namespace {

using kest::updater::VaultKey;
using kest::updater::VaultPayload;

constexpr int kMountAttempts = 5;

// Each failed mount is followed by an unmount before the next try, for at most five tries.
bool OpenVault() {
    for (int attempt = 0; attempt < kMountAttempts; ++attempt) {
        if (KESTBoot2Mount() == 0) return true;
        KESTBoot2Unmount();
    }
    return false;
}

bool CloseVault() {
    for (int attempt = 0; attempt < kMountAttempts; ++attempt)
        if (KESTBoot2Unmount() == 0) return true;
    return false;
}

// Success means the vault is already under the current key.
bool IsCurrent() {
    VaultPayload payload;
    return kest::updater::LoadVault(UPDT_VAULT_FILE, VaultKey::kCurrent, &payload);
}

// Removes eight paths, four packages by two names, such as
// /var/packages/Docker/target/lib/libkestpki.so. unlink errors are ignored.
void RemovePackageLibraryCopies() {
    for (const char *package : {"Docker", "Virtualization", "Postwell-Server", "SwiftlaneServer"})
        for (const char *library : {"libkestpki.so", "libkestpki.so.6"})
            unlink((std::string("/var/packages/") + package + "/target/lib/" + library).c_str());
}

// Returns 0 both when the vault is already current and after a rekey. Once mounted, it always
// wipes and unmounts, and an unmount failure is logged without changing the result.
int Rekey() {
    if (sodium_init() < 0) return -1;
    if (!OpenVault()) {
        UPDT_ERR("UpdateKestPKIVaultKey fail (open)");
        return -1;
    }
    int result = 0;
    VaultPayload payload;
    // Checking the current key first lets a rerun after success skip the rekey.
    if (IsCurrent()) {
        UPDT_INFO("new vault, skip update");
    } else if (!kest::updater::LoadVault(UPDT_VAULT_FILE, VaultKey::kLegacy, &payload)) {
        UPDT_ERR("UpdateKestPKIVaultKey fail (load)");
        result = -1;
    } else if (!kest::updater::FlushVault(UPDT_VAULT_FILE, payload)) {
        UPDT_ERR("UpdateKestPKIVaultKey fail (flush)");
        result = -1;
    } else {
        RemovePackageLibraryCopies();
    }
    sodium_memzero(payload.data(), payload.size());
    if (!CloseVault()) UPDT_ERR("UpdateKestPKIVaultKey fail (close)");
    return result;
}

}  // namespace

extern "C" int UpdateKestPKIVaultKey(void) { return kest::updater::Boundary(-1, "vault", [] { return Rekey(); }); }
