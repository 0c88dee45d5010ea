// String lists and hashes driven by an operation script: each byte picks an
// operation, strings come from the rest of the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "harness.h"
#include "kest/szlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Starting capacities come from the input, from 0 to 64.
    SzList *list = XLIBCSzListAlloc(in.ConsumeIntegralInRange<int>(0, 64));
    SzList *other = XLIBCSzListAlloc(0);
    SzHash *hash = XLIBCSzHashAlloc(in.ConsumeIntegralInRange<int>(0, 64));
    // Nothing can run without all three containers.
    if (!list || !other || !hash) __builtin_trap();
    char dump[256];
    // At most 256 steps; each consumes a string, an index and an operation, and the provider takes
    // integers from the input's end and strings from its front.
    for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
        std::string s = in.ConsumeRandomLengthString(32);
        // The range reaches past both ends, with -2 and -1 below any valid position.
        int index = in.ConsumeIntegralInRange<int>(-2, 40);
        switch (in.ConsumeIntegralInRange<int>(0, 17)) {
            case 0: XLIBCSzListPush(&list, s.c_str()); break;
            case 1: XLIBCSzListPush(&other, s.c_str()); break;
            case 2: XLIBCSzListGet(list, index); break;
            case 3: XLIBCSzListFind(list, s.c_str()); break;
            case 4: XLIBCSzListCaseFind(list, s.c_str()); break;
            case 5: XLIBCSzListRemove(list, index); break;
            case 6: XLIBCSzListRemoveAll(other); break;
            case 7: XLIBCSzListSort(list, SZLIST_SORTED); break;
            case 8: XLIBCSzListSort(list, SZLIST_SORTED_CASE); break;
            case 9: XLIBCSzListCompact(list); break;
            // The mask keeps bits 0 and 4, so the flags are 0, 1, 16 or 17: index 19 gives 17, -1
            // gives 17, -2 gives 16.
            case 10: XLIBCSzListOr(&list, other, index & 0x11); break;
            case 11: {
                SzList *fresh = XLIBCSzListOr(&list, other, SZLIST_OR_NEW);
                XLIBCSzListFree(fresh);
                break;
            }
            case 12:
                // list is replaced only by a non-null result, so it stays usable when expanding
                // fails.
                if (SzList *bigger = XLIBCSzListExpand(list)) list = bigger;
                break;
            // The size drawn never exceeds sizeof dump.
            case 13: XLIBCSzListDump2Str(list, s.c_str(), dump, in.ConsumeIntegralInRange<int>(0, sizeof dump)); break;
            case 14: XLIBCSzHashSetValue(&hash, s.c_str(), in.ConsumeRandomLengthString(32).c_str()); break;
            case 15: XLIBCSzHashGetValue(hash, s.c_str()); break;
            case 16: XLIBCSzHashRemoveKey(hash, s.c_str()); break;
            // Enumerated keys land in other, so later steps mix them with pushed strings.
            case 17: XLIBCSzHashEnumKey(hash, &other); break;
        }
    }
    XLIBCSzListFree(list);
    XLIBCSzListFree(other);
    XLIBCSzHashFree(hash);
    return 0;
}
