// The updater's command line, read without acting on it: the program then
// applies the settings and runs what was asked. Options are taken in order
// until one that ends the reading (-h, -f, -b, a bad -k, an unknown one).
#pragma once

#include <optional>
#include <string>

#include "kest/sequence.h"

namespace kest::updater {

struct CommandLine {
    enum class Action {
        kRun,        // the full update or the mode the flags choose
        kUsage,      // -h
        kInvalid,    // an unknown option or a missing argument: `invalid`
        kBadHook,    // -k with neither pre nor post
        kFactory,    // -f
        kBios,       // -b
    };
    Action action = Action::kRun;
    int invalid = 0;

    // Settings, as the last option that sets each left them.
    bool group_update = false;
    std::optional<std::string> target_volume;
    std::optional<std::string> language;
    bool program_path = false;  // -p: argument zero is the program's path

    bool recover = false;
    std::string recover_root;  // at most 31 characters
    bool disk_check = false;
    std::string disk_dir;
    bool full_volume = false;
    int hook = -1;  // 1 pre, 0 post
    UPDTRunOptions run = {0, 0, 0, 0};
};

// `emmc_boot`: -g then stages on /tmp. Uses getopt (restarted each call).
CommandLine ParseCommandLine(int argc, char **argv, bool emmc_boot);

}  // namespace kest::updater
