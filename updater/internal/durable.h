// Writes the update relies on after a power cut: copies that are synced
// before they count, and replacements that leave the old file or the new
// one, never a truncated mix.
#pragma once

#include <string>

namespace kest::updater {

// fsync of a folder, so the names made or renamed in it survive a power cut.
bool SyncDir(const std::string &dir);

// Copies the regular file `from` to a new file `to` (made with `from`'s
// mode), synced. On failure nothing is left at `to`; errno tells why.
bool CopySynced(const std::string &from, const std::string &to);

// The name a replacement of `path` is written under before its rename.
std::string ReplacementName(const std::string &path);

// Puts a synced copy of `from` at `to` (keeping the owner and mode of the
// file it replaces): written beside it and renamed over it, with the folder
// synced; where the volume has no room for both, over
// the old file in place (the caller's backup is then the only old copy).
// False on failure; `to` then is the old file, or after an in-place
// failure a partial one.
bool ReplaceWith(const std::string &from, const std::string &to);

// rm -rf by argument vector, names never taken for options. True when
// nothing is left at `path`.
bool RemoveTree(const std::string &path);

}  // namespace kest::updater
