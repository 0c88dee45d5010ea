// The string trims and token splitters, on both halves of the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "harness.h"
#include "kest/strutil.h"
#include "kest/szlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Up to 8 bytes of delimiters, then the rest as the text.
    std::string delimiters = in.ConsumeRandomLengthString(8);
    std::string text = in.ConsumeRemainingBytesAsString();

    std::vector<char> src(text.begin(), text.end());
    src.push_back('\0');
    // One byte longer than the NUL-terminated source, so a copy of the whole input plus terminator
    // fits.
    std::vector<char> dst(src.size() + 1);
    XLIBCStrTrimSpace(src.data(), dst.data());
    XLIBCStrTrim(src.data(), dst.data(), delimiters.empty() ? nullptr : delimiters.c_str());
    std::vector<char> in_place = src;
    // The null-destination form runs on a copy so src is unchanged for the calls below.
    XLIBCStrTrimSpace(in_place.data(), nullptr);

    std::vector<char> cursor_text = src;
    char *cursor = cursor_text.data();
    // The cursor walks its own copy; the loop ends when no token is returned.
    while (XLIBCStrNextToken(&cursor, delimiters.c_str())) {
    }

    SzList *list = XLIBCSzListAlloc(0);
    // All three splitters append to one list and see the text only up to its first NUL byte.
    XLIBCStrTok(text.c_str(), delimiters.c_str(), &list);
    XLIBCStrSep(text.c_str(), delimiters.c_str(), &list);
    XLIBCStrSepPair(text.c_str(), &list);
    XLIBCSzListFree(list);
    return 0;
}
