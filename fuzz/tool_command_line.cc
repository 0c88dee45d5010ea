// A tool's whole command line through its own main (built in with
// -Dmain=tool_main), in a testbed without a server or disks to act on, so
// that every accepted command fails fast. What it prints is thrown away.
#include <fcntl.h>
#include <unistd.h>

#include "command_line.h"
#include "harness.h"

int tool_main(int argc, char **argv);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        int null = open("/dev/null", O_WRONLY);
        return null >= 0 && dup2(null, 1) == 1;
    }();
    (void)quiet;
    kest::fuzz::Argv args(TOOL_NAME, data, size);
    tool_main(args.argc(), args.argv());
    return 0;
}
