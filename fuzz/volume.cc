// Volume paths and the volume table: the input is a path to parse, then the
// table the storage service writes.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <string>

#include "kest/volume.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool made = mkdir("/run/keststorage", 0755) == 0;
    (void)made;
    FuzzedDataProvider in(data, size);
    std::string path = in.ConsumeRandomLengthString(300);
    KEST_VOLUME_PATH parsed;
    KESTVolumePathParse(path.c_str(), &parsed);
    KEST_VOLUME_ROOT root;
    KESTVolumeMountPathGet(path.c_str(), &root);
    kest::fuzz::WriteScratch("/run/keststorage/volumetab", in.ConsumeRemainingBytesAsString());
    KESTVOLTAB *table = nullptr;
    if (KESTVolumeTableEnum(&table, nullptr) >= 0) KESTVolumeTableFree(table);
    return 0;
}
