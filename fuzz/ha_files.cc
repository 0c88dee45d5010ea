// The HA node-status file and the HA configuration (package file and its
// cache), read by every HA query.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <string>

#include "kest/ha.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once per process; the package directories are made parent first because mkdir creates
    // one level, and an existing directory is not an error here.
    static bool made = [] {
        mkdir("/tmp/ha", 0755);
        for (const char *d : {"/usr/kest", "/usr/kest/etc", "/usr/kest/etc/packages",
                              "/usr/kest/etc/packages/ZuzoZaridazazidu"})
            mkdir(d, 0755);
        return true;
    }();
    (void)made;
    // The input splits in order: up to 64 bytes of node name, up to 512 for the status file, the
    // rest as the configuration.
    FuzzedDataProvider in(data, size);
    std::string name = in.ConsumeRandomLengthString(64);
    kest::fuzz::WriteScratch("/tmp/ha/ha_node_status", in.ConsumeRandomLengthString(512));
    std::string conf = in.ConsumeRemainingBytesAsString();
    // The same text goes to the package file and to /tmp/.ha.conf, so both places that hold the
    // configuration agree.
    kest::fuzz::WriteScratch("/usr/kest/etc/packages/ZuzoZaridazazidu/ha.conf", conf);
    kest::fuzz::WriteScratch("/tmp/.ha.conf", conf);

    HANodeStatusGet(name.c_str());
    HANodeStatusGet(nullptr);
    char out[64];
    // Indexes step by four, giving 0, 4, 8 and 12 for each of the 16 types.
    for (int type = 0; type < 16; ++type)
        for (int index = 0; index < 13; index += 4) HAConfGet(type, index, out, sizeof out);
    HANodeStateGet(0);
    HANodeStateGet(1);
    HAClusterStateGet();
    return 0;
}
