// Key-value files: the reader (every way of asking) over the input as a
// file, and both writers on a scratch copy of it.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "kest/kvfile.h"
#include "kest/szlist.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Consumed in order: key, value, a bool choosing the write format, then the rest as the file.
    std::string key = in.ConsumeRandomLengthString(64);
    std::string value = in.ConsumeRandomLengthString(64);
    std::string format = in.ConsumeBool() ? "%s=\"%s\"\n" : "";
    std::string content = in.ConsumeRemainingBytesAsString();
    const char *path = "/tmp/fuzz_kvfile.conf";
    kest::fuzz::WriteScratch(path, content);

    char buffer[128];
    XLIBCFileGetKeyValue(path, key.c_str(), buffer, sizeof buffer, 0);
    // A declared size of 8 inside the 128-byte buffer reaches the truncation path while writes
    // stay in bounds.
    XLIBCFileGetKeyValue(path, key.c_str(), buffer, 8, KV_LAST_MATCH);
    XLIBCFileCheckKeyValue(path, key.c_str(), value.c_str(), 0);
    // These two take the content itself, not the path, so they see it only up to its first NUL
    // byte.
    XLIBCFileLineKeyMatch(content.c_str(), key.c_str());
    XLIBCFileLineMatch(content.c_str(), key.c_str(), 0);

    SzList *wanted = XLIBCSzListAlloc(0);
    XLIBCSzListPush(&wanted, key.c_str());
    SzHash *hash = XLIBCSzHashAlloc(0);
    // The list and hashes go by address, so a call may replace them; whatever pointer they hold
    // afterwards is the one freed below.
    XLIBCFileGetKeys(path, wanted, &hash, nullptr);
    XLIBCFileGetPair(path, &hash);
    SzList *lines = XLIBCSzListAlloc(0);
    XLIBCFileEnumSection(path, &lines);
    XLIBCFileReadLines(path, &lines);

    // The writers run after every reader, so the readers all see the input unchanged; an empty
    // format is passed as null.
    XLIBCFileSetKeyValue(path, key.c_str(), value.c_str(), format.empty() ? nullptr : format.c_str());
    SzHash *set = XLIBCSzHashAlloc(0);
    SzHash *remove = XLIBCSzHashAlloc(0);
    XLIBCSzHashSetValue(&set, value.c_str(), key.c_str());
    // The key also goes into the removal hash, so one call both sets and removes entries.
    XLIBCSzHashSetValue(&remove, key.c_str(), "");
    XLIBCFileSetKeys(path, set, remove, format.empty() ? nullptr : format.c_str());

    XLIBCSzListFree(wanted);
    XLIBCSzListFree(lines);
    XLIBCSzHashFree(hash);
    XLIBCSzHashFree(set);
    XLIBCSzHashFree(remove);
    return 0;
}
