// DiskLocation parsing: anything is accepted or becomes 0-0-0, and what
// is accepted reads back as itself. A number above 2147483647 is the one
// documented exception (std::out_of_range from the conversion, which callers
// see): allowed for such a number only.
#include <regex>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "kest/haspace.h"

using KEST::HA::Lib::Space::DiskLocation;

namespace {

bool HasNumberOverIntMax(const std::string &text) {
    static const std::regex shape("([0-9]+)-([0-9]+)(-([0-9]+))?");
    std::smatch m;
    if (!std::regex_match(text, m, shape)) return false;
    for (int group : {1, 2, 4}) {
        std::string digits = m[group].str();
        size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos) continue;
        digits = digits.substr(first);
        if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    try {
        DiskLocation loc(text);
        DiskLocation again(loc.GetStringFull());
        if (again.unit != loc.unit || again.slot != loc.slot || again.partition != loc.partition) __builtin_trap();
    } catch (const std::out_of_range &) {
        if (!HasNumberOverIntMax(text)) __builtin_trap();
    }
    return 0;
}
