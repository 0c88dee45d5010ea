// Key source of the PKI vault: keys hashed from the appliance's seed and
// from the processor's identity.
#include <sodium.h>

#include <fstream>
#include <string>

#include "kestkeysource.h"

namespace {

constexpr const char *kSeedFile = "/run/kest-platform/vault_seed";
constexpr const char *kBuiltInSeed = "tarn-pki-vault-seed";

std::string Seed() {
    std::ifstream in(kSeedFile);
    std::string seed;
    if (in && std::getline(in, seed) && !seed.empty()) return seed;
    return kBuiltInSeed;
}

int Derive(const std::string &context, unsigned char *out, size_t size) {
    if (sodium_init() < 0) return -1;
    return crypto_generichash(out, size, reinterpret_cast<const unsigned char *>(context.data()), context.size(),
                              nullptr, 0) == 0
               ? 0
               : -1;
}

// "key: value" lines of the first processor that name what it is.
std::string ProcessorIdentity() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, identity;
    while (std::getline(in, line)) {
        if (line.empty()) break;  // the end of the first processor
        for (const char *key : {"vendor_id", "cpu family", "model", "model name", "stepping"}) {
            std::string k = key;
            if (line.rfind(k, 0) == 0 && line.find(':') != std::string::npos &&
                line.substr(0, line.find(':')).find_last_not_of(" \t") + 1 == k.size())
                identity += line + "\n";
        }
    }
    return identity;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int KestVaultKeyGet(unsigned char key[32]) {
    return Derive("key:" + Seed(), key, 32);
}

extern "C" __attribute__((visibility("default"))) int KestVaultNonceGet(unsigned char nonce[24]) {
    return Derive("nonce:" + Seed(), nonce, 24);
}

extern "C" __attribute__((visibility("default"))) int KestVaultLegacyKeyGet(unsigned char key[32]) {
    std::string identity = ProcessorIdentity();
    if (identity.empty()) return -1;
    return Derive("legacy:" + identity, key, 32);
}
