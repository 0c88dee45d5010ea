// The updater's command line, read without running anything.
#include "command_line.h"
#include "harness.h"
#include "internal/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte holds the flag, so empty input has nothing to parse.
    if (size == 0) return 0;
    kest::fuzz::Argv args("updater", data + 1, size - 1);
    // Bit 0 of the first byte picks the flag; the remaining bytes are the NUL-separated words.
    kest::updater::CommandLine cl = kest::updater::ParseCommandLine(args.argc(), args.argv(), data[0] & 1);
    // recover_root must stay at 31 characters or fewer for any input.
    if (cl.recover_root.size() > 31) __builtin_trap();
    return 0;
}
