// kest-testbed's command line and the checks made before anything is set up.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "manifest.h"

namespace kest::testbed {

struct Options {
    std::string fixture = "default";
    bool keep = false;
    bool shell = false;
    std::vector<std::string> binds;
    std::string standins = KEST_STANDIN_ROOT;
    std::string fixtures_dir = KEST_FIXTURES_DIR;
    std::vector<std::string> command;
};

void Usage(FILE *to);
// Fills opt; throws SetupError with a line for the user.
bool ParseArgs(int argc, char **argv, Options &opt);
bool FindInPath(const std::string &tool);
// The fixture folder named by opt.fixture.
std::string ResolveFixture(const Options &opt);
// Throws when a bind would cover a path the testbed lays out.
void RefuseCoveringBinds(const Options &opt, const Manifest &manifest, const std::string &fixture_dir);

}  // namespace kest::testbed
