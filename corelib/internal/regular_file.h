// Reading files that must be regular without waiting on what is not: a
// FIFO or device at the path would block an open or a read forever.
#pragma once

#include <cstdio>
#include <string>

namespace kest::core {

// Opens `path` for reading, links followed. Anything but a regular file is
// refused (nullptr, errno EINVAL, *not_regular set when given).
FILE *OpenRegular(const char *path, bool *not_regular = nullptr);

// The whole content of a regular file; false as OpenRegular, or on a read
// error.
bool ReadRegular(const char *path, std::string *content, bool *not_regular = nullptr);

}  // namespace kest::core
