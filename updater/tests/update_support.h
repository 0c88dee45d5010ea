// Running the real updater program on a package in the testbed, and
// putting the appliance back as the fixture made it between runs.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "kest/bootdev.h"
#include "testbed_support.h"

namespace kest::updater::test {

namespace fs = std::filesystem;
using kest::testbed::ReadFile;
using kest::testbed::RunShell;
using kest::testbed::WriteFile;

inline const std::string kPackage = "/volume1/pkg";

// Every file of a folder with its bytes.
inline std::map<std::string, std::string> Contents(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().string().find("lost+found") == std::string::npos)
            out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
}

// The boot partition as names and digests: short enough to read in a failure.
inline std::map<std::string, std::string> BootPartition() {
    if (KESTBoot2Mount() != 0) return {{"<error>", "cannot mount"}};
    std::map<std::string, std::string> digests;
    for (const auto &[name, data] : Contents("/tmp/bootmnt")) {
        char text[32];
        snprintf(text, sizeof text, "%zu:%016zx", data.size(), std::hash<std::string>{}(data));
        digests[name] = text;
    }
    KESTBoot2Unmount();
    return digests;
}

inline std::map<std::string, std::string> BootFiles() {
    if (KESTBoot2Mount() != 0) return {};
    auto files = Contents("/tmp/bootmnt");
    KESTBoot2Unmount();
    return files;
}

inline void SetBootPartition(const std::map<std::string, std::string> &files) {
    if (KESTBoot2Mount() != 0) return;
    for (const auto &[name, _] : Contents("/tmp/bootmnt")) fs::remove("/tmp/bootmnt/" + name);
    for (const auto &[name, data] : files) WriteFile("/tmp/bootmnt/" + name, data);
    KESTBoot2Unmount();
}

inline int BootSemaphoreValue() {
    int id = semget(0x91491045, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

inline bool Mounted(const std::string &point) {
    return ReadFile("/proc/mounts").find(" " + point + " ") != std::string::npos;
}

// make-update-package with the program under test inside.
inline int MakePackage(const std::string &options, const std::string &dir = kPackage) {
    fs::remove_all(dir);
    return RunShell(std::string(KEST_SOURCE_DIR) + "/testbed/make-update-package --updater " + UPDATER_BIN + " " +
                    options + " '" + dir + "' >/dev/null 2>&1")
        .status;
}

// Runs the package's updater from inside the package, as the update service does.
inline testbed::RunResult RunUpdater(const std::string &args, const std::string &dir = kPackage) {
    return RunShell("cd '" + dir + "' && ./updater " + args + " 2>&1");
}

inline std::string LastUpdateLogLine() {
    std::string log = ReadFile("/var/log/kestupdate.log");
    if (log.empty()) return "";
    log.pop_back();
    return log.substr(log.rfind('\n') + 1);
}

// The device nodes a case may remove, to put back afterwards.
class DeviceNodes {
public:
    DeviceNodes() {
        for (const char *node : {"/dev/sda1", "/dev/kestboot2"}) {
            struct stat st;
            if (stat(node, &st) == 0) saved_[node] = st.st_rdev;
        }
    }
    void Restore() const {
        for (const auto &[node, dev] : saved_)
            if (access(node.c_str(), F_OK) != 0) mknod(node.c_str(), S_IFBLK | 0600, dev);
    }

private:
    std::map<std::string, dev_t> saved_;
};

}  // namespace kest::updater::test
