// The staged archive's checksum-line writer: whatever the archive holds,
// the one-line list it writes must verify against it.
#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "kest/bootimg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool made = mkdir("/tmp/fuzz_archive", 0755) == 0;
    (void)made;
    kest::fuzz::WriteScratch("/tmp/fuzz_archive/KestUpgrade.tar",
                             std::string(reinterpret_cast<const char *>(data), size));
    if (UPDTWriteArchiveChecksum("/tmp/fuzz_archive/KestUpgrade.tar") != 0) __builtin_trap();
    if (KESTBootVerifyPatch("/tmp/fuzz_archive") != 0) __builtin_trap();
    return 0;
}
