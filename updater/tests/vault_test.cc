// Re-keying of the PKI vault on the testbed's boot partition.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <filesystem>

#include "internal/vault_flush.h"
#include "kest/bootdev.h"
#include "kest/vault.h"
#include "kestkeysource.h"
#include "testbed_support.h"

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::WaitForLog;
using kest::testbed::WriteFile;
using kest::updater::VaultFault;
using kest::updater::VaultKey;
using kest::updater::VaultPayload;

namespace {

// Library files that the re-keying deletes after resealing and keeps otherwise. PlaceVault creates
// each one with placeholder text so the tests can check whether it still exists.
const std::vector<std::string> kLibraries = {"/var/packages/Docker/target/lib/libkestpki.so",
                                             "/var/packages/Virtualization/target/lib/libkestpki.so.6",
                                             "/var/packages/SwiftlaneServer/target/lib/libkestpki.so"};

// Random bytes from libsodium, so the payload opens to the same content only after a real encrypt
// and decrypt.
VaultPayload Payload() {
    VaultPayload p;
    randombytes_buf(p.data(), p.size());
    return p;
}

// A vault as a system of the given key would have sealed it.
std::string Seal(const VaultPayload &payload, VaultKey which) {
    // which selects the current or the legacy key, and the nonce comes from KestVaultNonceGet.
    // crypto_secretbox_easy writes the MAC followed by the ciphertext into sealed, and the full
    // buffer is returned.
    unsigned char key[32], nonce[24], sealed[UPDT_VAULT_SIZE];
    EXPECT_EQ(which == VaultKey::kCurrent ? KestVaultKeyGet(key) : KestVaultLegacyKeyGet(key), 0);
    EXPECT_EQ(KestVaultNonceGet(nonce), 0);
    EXPECT_EQ(crypto_secretbox_easy(sealed, payload.data(), payload.size(), nonce, key), 0);
    return std::string(reinterpret_cast<char *>(sealed), sizeof sealed);
}

// semget with flags 0 only looks the semaphore up and never creates it, so a missing semaphore
// gives -1. Otherwise GETVAL returns its current value, which TearDown expects to be 1.
int BootSemaphoreValue() {
    int id = semget(0x91491045, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

class Vault : public ::testing::Test {
protected:
    // sodium_init returns 1 when libsodium is already initialised, hence the >= 0 check.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
    // Puts `content` on the boot partition (or a folder when empty).
    static void PlaceVault(const std::string &content) {
        // The boot partition is mounted only while the vault is replaced. Empty content creates a
        // folder instead of a file, for the not-a-regular-file case. The libraries are recreated
        // on every call.
        ASSERT_EQ(KESTBoot2Mount(), 0);
        fs::remove_all(UPDT_VAULT_FILE);
        if (content.empty())
            fs::create_directory(UPDT_VAULT_FILE);
        else
            WriteFile(UPDT_VAULT_FILE, content);
        ASSERT_EQ(KESTBoot2Unmount(), 0);
        for (const auto &lib : kLibraries) {
            fs::create_directories(fs::path(lib).parent_path());
            WriteFile(lib, "old library");
        }
    }
    static std::string VaultBytes() {
        EXPECT_EQ(KESTBoot2Mount(), 0);
        std::string bytes = ReadFile(UPDT_VAULT_FILE);
        EXPECT_EQ(KESTBoot2Unmount(), 0);
        return bytes;
    }
    // Decrypts with the chosen key through LoadVault while the partition is mounted; the opened
    // content comes back through payload.
    static bool Opens(VaultKey which, VaultPayload *payload) {
        EXPECT_EQ(KESTBoot2Mount(), 0);
        bool ok = kest::updater::LoadVault(UPDT_VAULT_FILE, which, payload);
        EXPECT_EQ(KESTBoot2Unmount(), 0);
        return ok;
    }
    void TearDown() override {
        // The boot partition and its lock are given back on every path.
        EXPECT_EQ(ReadFile("/proc/mounts").find(" /tmp/bootmnt "), std::string::npos);
        EXPECT_EQ(BootSemaphoreValue(), 1);
    }
};

TEST_F(Vault, LegacyVaultIsResealedWithTheCurrentKey) {
    const VaultPayload payload = Payload();
    PlaceVault(Seal(payload, VaultKey::kLegacy));
    EXPECT_EQ(UpdateKestPKIVaultKey(), 0);
    VaultPayload opened;
    ASSERT_TRUE(Opens(VaultKey::kCurrent, &opened));
    EXPECT_EQ(opened, payload);
    // A resealed vault is 512 bytes; the WrongSize row shows that 511 bytes are refused.
    EXPECT_EQ(VaultBytes().size(), 512u);
    for (const auto &lib : kLibraries) EXPECT_FALSE(fs::exists(lib)) << lib;
}

TEST_F(Vault, CurrentVaultIsLeftAsItIs) {
    const std::string sealed = Seal(Payload(), VaultKey::kCurrent);
    PlaceVault(sealed);
    EXPECT_EQ(UpdateKestPKIVaultKey(), 0);
    EXPECT_NE(WaitForLog("new vault, skip update"), "");
    EXPECT_EQ(VaultBytes(), sealed);
    for (const auto &lib : kLibraries) EXPECT_TRUE(fs::exists(lib)) << lib;
}

struct BadVault {
    const char *name;
    std::string content;  // empty: a folder
    std::string log;
};

class UnusableVault : public Vault, public ::testing::WithParamInterface<BadVault> {};

// Each unusable vault makes the call return -1 and log both its own reason and the load failure,
// and it keeps the libraries. A file vault must keep its exact bytes; the folder case has no bytes
// to compare.
TEST_P(UnusableVault, FailsAndKeepsIt) {
    PlaceVault(GetParam().content);
    EXPECT_EQ(UpdateKestPKIVaultKey(), -1);
    EXPECT_NE(WaitForLog(GetParam().log), "") << GetParam().log;
    EXPECT_NE(WaitForLog("UpdateKestPKIVaultKey fail (load)"), "");
    for (const auto &lib : kLibraries) EXPECT_TRUE(fs::exists(lib)) << lib;
    if (!GetParam().content.empty()) {
        EXPECT_EQ(VaultBytes(), GetParam().content);
    }
}

// 511 bytes fails the size check, empty content becomes a folder, and 512 bytes of 'x' pass the
// size check but fail decryption.
INSTANTIATE_TEST_SUITE_P(Vaults, UnusableVault,
                         ::testing::Values(BadVault{"WrongSize", std::string(511, 'x'), "2 user.crit updater_vault_test: invalid Vault: st_size"},
                                           BadVault{"NotAFile", "", "invalid Vault: !S_ISREG"},
                                           BadVault{"SealedWithAnotherKey", std::string(512, 'x'), "fail to decrypt vault"}),
                         [](const auto &p) { return std::string(p.param.name); });

// One instance per FlushVault step at which VaultFault makes the flush fail.
class FlushFault : public Vault, public ::testing::WithParamInterface<VaultFault> {};

// Regression: the only copy was truncated before the new one was written.
TEST_P(FlushFault, LeavesAVaultThatStillOpens) {
    const VaultPayload payload = Payload();
    const std::string legacy = Seal(payload, VaultKey::kLegacy);
    PlaceVault(legacy);
    ASSERT_EQ(KESTBoot2Mount(), 0);
    // FlushVault runs while the test holds the mount and must return false. The folder is listed
    // before unmounting so that leftover temporary files can be checked.
    EXPECT_FALSE(kest::updater::FlushVault(UPDT_VAULT_FILE, payload, GetParam()));
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator("/tmp/bootmnt")) names.push_back(e.path().filename());
    ASSERT_EQ(KESTBoot2Unmount(), 0);
    EXPECT_EQ(VaultBytes(), legacy);
    VaultPayload opened;
    EXPECT_TRUE(Opens(VaultKey::kLegacy, &opened));
    EXPECT_EQ(opened, payload);
    for (const auto &n : names) EXPECT_EQ(n.find("Sone.9."), std::string::npos) << "temporary file left: " << n;
}

INSTANTIATE_TEST_SUITE_P(Steps, FlushFault,
                         ::testing::Values(VaultFault::kSeal, VaultFault::kCreate, VaultFault::kWrite,
                                           VaultFault::kSync, VaultFault::kRename));

}  // namespace
