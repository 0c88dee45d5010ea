#include "command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "setup_util.h"

namespace fs = std::filesystem;

namespace kest::testbed {

namespace {

}  // namespace

void Usage(FILE *to) {
    fprintf(to,
            "usage: kest-testbed [--fixture NAME|DIR] [--keep] [--bind DIR]... [--standins DIR] -- COMMAND [ARG]...\n"
            "       kest-testbed [--fixture NAME|DIR] [--keep] [--bind DIR]... shell\n"
            "Runs COMMAND inside a simulated appliance and exits with its status.\n"
            "  --fixture  fixture name (from %s) or folder with a manifest; default 'default'\n"
            "  --keep     keep the captured log and platform journal in a folder whose path is printed\n"
            "  --bind     make a host folder visible at the same path inside\n"
            "  shell      an interactive shell inside\n",
            KEST_FIXTURES_DIR);
}

// True when tool is an executable file in some folder of PATH; empty PATH entries are skipped, and
// with PATH unset the search uses /usr/bin:/bin.
bool FindInPath(const std::string &tool) {
    const char *env = getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');)
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

std::string ResolveFixture(const Options &opt) {
    // A name with no slash is looked up under fixtures_dir, so 'default' becomes fixtures_dir +
    // "/default"; anything containing a slash is used as the folder path just as given.
    std::string dir = opt.fixture.find('/') == std::string::npos ? opt.fixtures_dir + "/" + opt.fixture : opt.fixture;
    if (!fs::is_regular_file(dir + "/manifest"))
        throw SetupError("unknown fixture '" + opt.fixture + "' (no manifest in " + dir + ")");
    return dir;
}

// Paths the testbed lays out in its root: its own mounts, the volumes, and
// every file of the fixture tree and of the stand-ins.
std::vector<std::string> LaidOutPaths(const Options &opt, const Manifest &manifest, const std::string &fixture_dir) {
    std::vector<std::string> paths = {"/dev", "/proc", "/sys", "/tmp", "/run"};
    for (const auto &v : manifest.volumes) paths.push_back("/volume" + std::to_string(v.number));
    // A tree that is not a folder, such as a fixture without one, adds no paths.
    for (const std::string &tree : {fixture_dir + "/tree", opt.standins}) {
        if (!fs::is_directory(tree)) continue;
        // Files and empty folders: a folder with content is named by it.
        for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it)
            if (!it->is_directory() || fs::is_empty(it->path()))
                paths.push_back("/" + fs::relative(it->path(), tree).string());
    }
    return paths;
}

// A bind over a path the testbed lays out would hide it, or, bound first,
// let the layout write into the host folder.
void RefuseCoveringBinds(const Options &opt, const Manifest &manifest, const std::string &fixture_dir) {
    std::vector<std::string> laid = LaidOutPaths(opt, manifest, fixture_dir);
    for (const auto &b : opt.binds) {
        if (b == "/") throw SetupError("cannot bind /: it would cover the whole simulated root");
        // Covering means equal to the bind or lying below it at a path boundary: a bind of /run
        // refuses /run/x, but not /runner, because the prefix checked is the bind plus a slash.
        for (const auto &p : laid)
            if (p == b || p.rfind(b + "/", 0) == 0)
                throw SetupError("cannot bind " + b + ": it would cover " + p + ", which the testbed lays out");
    }
}

// Option parsing stops at '--' or 'shell'; every argument after that becomes the command, so later
// words that look like options are passed through untouched.
bool ParseArgs(int argc, char **argv, Options &opt) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as this option's value and moves i past it, throwing when the
        // option is the last word.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw SetupError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--fixture") {
            opt.fixture = value();
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--bind") {
            std::string dir = value();
            if (dir.empty() || dir[0] != '/') throw SetupError("--bind needs an absolute path, got '" + dir + "'");
            // Stored normalized so that a bind such as /a/../b is compared as /b against the
            // laid-out paths.
            opt.binds.push_back(fs::path(dir).lexically_normal().string());
        } else if (a == "--standins") {
            opt.standins = value();
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            // Help ends the process with status 0 at once, even if a command was also given.
            exit(0);
        } else if (a == "--") {
            ++i;
            break;
        } else if (a == "shell") {
            opt.shell = true;
            ++i;
            break;
        } else {
            throw SetupError("unknown option '" + a + "' (see --help)");
        }
    }
    for (; i < argc; ++i) opt.command.emplace_back(argv[i]);
    if (opt.shell) {
        if (!opt.command.empty()) throw SetupError("shell takes no arguments");
        // The shell is an interactive bash without startup files; PS1 is set in this process's
        // environment, overwriting any inherited value.
        opt.command = {"/bin/bash", "--norc", "-i"};
        setenv("PS1", "[testbed \\w]# ", 1);
    }
    // Reached both by a bare '--' and by no arguments at all.
    if (opt.command.empty()) throw SetupError("no command given (see --help)");
    return true;
}

}  // namespace kest::testbed
