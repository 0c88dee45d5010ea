// DiskLocation parsing: anything is accepted or becomes 0-0-0, and what
// is accepted reads back as itself.
#include <string>

#include "harness.h"
#include "kest/haspace.h"

using KEST::HA::Lib::Space::DiskLocation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    DiskLocation loc(text);
    std::string full = loc.GetStringFull();
    DiskLocation again(full);
    if (again.unit != loc.unit || again.slot != loc.slot || again.partition != loc.partition) __builtin_trap();
    return 0;
}
