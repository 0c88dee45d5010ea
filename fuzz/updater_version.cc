// The updater's VERSION readers: the input is the installed system's
// VERSION and the package's, then the decision between them.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "kest/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Once per process; the installed VERSION sits in etc.defaults under the root passed below,
    // the package's at the top of its directory.
    static bool made = [] {
        mkdir("/tmp/fuzz_root", 0755);
        mkdir("/tmp/fuzz_root/etc.defaults", 0755);
        mkdir("/tmp/fuzz_package", 0755);
        return true;
    }();
    (void)made;
    FuzzedDataProvider in(data, size);
    // Two bools come first, then up to 1024 bytes of the installed VERSION, then the rest as the
    // package's.
    bool network_install = in.ConsumeBool(), same_build = in.ConsumeBool();
    kest::fuzz::WriteScratch("/tmp/fuzz_root/etc.defaults/VERSION", in.ConsumeRandomLengthString(1024));
    kest::fuzz::WriteScratch("/tmp/fuzz_package/VERSION", in.ConsumeRemainingBytesAsString());
    SystemVersionInfo sys{};
    PatchVersionInfo patch{};
    // One error slot is shared by all three calls.
    int error = 0;
    int got_sys = UPDTGetSysInfo("/tmp/fuzz_root", &sys, &error);
    int got_patch = UPDTGetPatchInfo("/tmp/fuzz_package", &patch, &error);
    // The decision runs only when both readers returned 0.
    if (got_sys == 0 && got_patch == 0) UPDTCheckVersion(&sys, &patch, network_install, same_build, &error);
    return 0;
}
