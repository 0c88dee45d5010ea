/*
 * Turns the updater's argv into a CommandLine in one getopt scan. A later flag overwrites the
 * fields an earlier one set. Any of -h, -f, -b, a -k value other than pre or post, or an
 * unrecognized option ends the scan at once and returns what was gathered so far.
 */
#include "internal/command_line.h"

#include <unistd.h>

namespace kest::updater {

namespace {
constexpr const char *kOptions = "hgxspv:ir:d:a:f:b:k:l:";
}

CommandLine ParseCommandLine(int argc, char **argv, bool emmc_boot) {
    using Action = CommandLine::Action;
    CommandLine cl;
    // Silences getopt's own messages. An unknown option or a missing argument then comes back as
    // '?' and lands in the default branch.
    opterr = 0;
    optind = 0;  // a full restart of getopt's scan
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'h':
            cl.action = Action::kUsage;
            return cl;
        case 'g':
            cl.group_update = true;
            // Applies only on eMMC boot. A -v, -r or -d given after -g replaces this /tmp volume,
            // since the last write wins.
            if (emmc_boot) cl.target_volume = "/tmp";
            break;
        case 'x':
            cl.run.decompress = 1;
            break;
        case 's':
            cl.run.final_s = 1;
            break;
        case 'p':
            cl.full_volume = true;
            cl.program_path = true;
            break;
        case 'v':
            cl.target_volume = optarg;
            break;
        case 'i':
            cl.run.include_migration = 1;
            break;
        case 'r':
            cl.target_volume = optarg;
            cl.run.small_update = 1;
            break;
        case 'd':
            cl.target_volume = optarg;
            cl.disk_check = true;
            cl.disk_dir = optarg;
            break;
        case 'a':
            cl.recover = true;
            // Keeps at most the first 31 characters of the argument.
            cl.recover_root = std::string(optarg).substr(0, 31);
            break;
        case 'f':
            cl.action = Action::kFactory;
            return cl;
        case 'b':
            cl.action = Action::kBios;
            return cl;
        case 'k':
            if (std::string(optarg) == "pre") {
                cl.hook = 1;
            } else if (std::string(optarg) == "post") {
                cl.hook = 0;
            } else {
                cl.action = Action::kBadHook;
                return cl;
            }
            break;
        case 'l':
            // An empty -l value leaves the language unchanged.
            if (optarg[0]) cl.language = optarg;
            break;
        default:
            cl.action = Action::kInvalid;
            cl.invalid = option;
            return cl;
        }
    }
    return cl;
}

}  // namespace kest::updater
