// The vault's read and write steps, for the re-keying and its tests.
#pragma once

#include <array>
#include <string>

namespace kest::updater {

using VaultPayload = std::array<unsigned char, 496>;

enum class VaultKey { kCurrent, kLegacy };

// Opens the vault at `path` with the key; false (logged) when it is not a
// 512-byte regular file or does not open.
bool LoadVault(const std::string &path, VaultKey key, VaultPayload *payload);

// Where a test makes the flush fail; kNone in the product.
enum class VaultFault { kNone, kSeal, kCreate, kWrite, kSync, kRename };

// Seals the payload with the current key into a new file beside `path`,
// synced, then renamed over it and the folder synced. False (logged) on
// failure, with the old vault in place.
bool FlushVault(const std::string &path, const VaultPayload &payload, VaultFault fault = VaultFault::kNone);

}  // namespace kest::updater
