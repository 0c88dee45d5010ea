// Regression: std::bad_alloc thrown inside the library crossed into its C
// callers. Here every allocation fails while `g_fail` is set (this binary
// replaces operator new for the library too); each call must come back
// with its failure value and ERR_OUT_OF_MEMORY instead of throwing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "kest/error.h"
#include "kest/file.h"
#include "kest/kvfile.h"
#include "kest/proc.h"
#include "kest/servicecfg.h"
#include "kest/szlist.h"
#include "kest/volume.h"
#include "testbed_support.h"

namespace {
thread_local bool g_fail = false;
}

// The replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(std::size_t size) {
    if (g_fail) throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using kest::testbed::TempDir;
using kest::testbed::WriteFile;

struct Starved {
    Starved() {
        XLIBCErrSetEx(0, nullptr, 0);
        g_fail = true;
    }
    ~Starved() { g_fail = false; }
};

TEST(CBoundary, AllocationFailuresComeBackAsErrors) {
    TempDir dir;
    std::string conf = dir / "a.conf";
    // Values longer than a short string's inline room: they are allocated.
    const std::string long_value(40, 'v');
    WriteFile(conf, "key=" + long_value + "\n");
    char value[64];
    // Each call runs starved; its result and error are looked at after.
    const struct {
        const char *name;
        std::function<int()> call;
    } calls[] = {
        {"get a key", [&] { return XLIBCFileGetKeyValue(conf.c_str(), "key", value, sizeof value, 0); }},
        {"set a key", [&] { return XLIBCFileSetKeyValue(conf.c_str(), "key", "other", nullptr); }},
        {"run a program", [] { return XLIBCExecl("/bin/true", 0, nullptr); }},
        {"validate a service file", [&] { return XLIBCServiceCfgValidate(conf.c_str()); }},
    };
    for (const auto &c : calls) {
        int result, error;
        {
            Starved s;
            result = c.call();
            error = XLIBCErrGet();
        }
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(error, ERR_OUT_OF_MEMORY) << c.name;
    }
    EXPECT_EQ(kest::testbed::ReadFile(conf), "key=" + long_value + "\n") << "nothing half-written";
    // And the library works again once memory is back.
    EXPECT_EQ(XLIBCFileGetKeyValue(conf.c_str(), "key", value, sizeof value, 0), 41);
}

}  // namespace
