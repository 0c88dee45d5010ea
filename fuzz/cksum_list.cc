// The checksum-list verifier over a generated directory: a few real files
// (an image, a small file, an empty one, a link) and the input as the list.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kest/cksum.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kDir = "/tmp/fuzz_cksum";
    static bool made = [] {
        mkdir(kDir, 0755);
        kest::fuzz::WriteScratch(std::string(kDir) + "/zImage", std::string(3000, 'k') + "kernel");
        kest::fuzz::WriteScratch(std::string(kDir) + "/rd.gz", "ramdisk bytes");
        kest::fuzz::WriteScratch(std::string(kDir) + "/empty", "");
        return symlink("zImage", (std::string(kDir) + "/kernel").c_str()) == 0;
    }();
    (void)made;
    kest::fuzz::WriteScratch(std::string(kDir) + "/checksum.kest",
                             std::string(reinterpret_cast<const char *>(data), size));
    XLIBCCksumCheckDir(kDir);
    return 0;
}
