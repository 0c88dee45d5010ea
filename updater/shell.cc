/*
 * Runs shell commands for the updater and quotes words for them. Every command goes through
 * RunShell, which spawns /bin/sh -c with all signals at their defaults and none blocked, then
 * waits for it; the public wrappers differ only in how they report status. The network-install
 * flag, set explicitly or detected from /initrd, selects the umount option.
 */
#include "kest/shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/boundary.h"
#include "internal/log.h"
#include "internal/shell_word.h"
#include "kest/volume.h"

extern char **environ;

namespace {

// 1 for a network install, else 0; it decides between umount -f and -R.
int g_network_install = 0;

// The exit status of `sh -c command`; 128 + signal when the shell was
// killed; -1 when it could not be started or waited for.
int RunShell(const char *command) {
    const char *argv[] = {"sh", "-c", command, nullptr};
    // The shell starts with every signal at its default and none blocked,
    // whatever this process ignores or blocks.
    posix_spawnattr_t attr;
    // If the attributes cannot be initialised, the command is not run and the result is -1.
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Both flags are needed: without POSIX_SPAWN_SETSIGDEF and POSIX_SPAWN_SETSIGMASK, the default
    // set and the mask are ignored.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return -1;
    int status;
    // Retries when a signal handler interrupts the wait; any other error gives -1 with the child
    // left unreaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // For example, a shell killed by SIGKILL (9) returns 137, the same value as a shell that exits
    // with 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool MountedFrom(const char *mount_point, const char *device) {
    FS_INFO *info = nullptr;
    // Succeeds only when the lookup returns 1 and both the mount path and the device match
    // exactly.
    if (KESTFSInfoGet(mount_point, &info) != 1) return false;
    bool same = strcmp(info->path, mount_point) == 0 && strcmp(info->device, device) == 0;
    KESTFSInfoFree(info);
    return same;
}

}  // namespace

namespace kest::updater {

std::string ShellWord(const std::string &word) {
    static const char kLiteral[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./=:,+@%-";
    // A non-empty word made only of kLiteral characters stays bare. Anything else is
    // single-quoted, with each quote written as '\''. For example, it's becomes 'it'\''s', and an
    // empty word becomes ''.
    if (!word.empty() && word.find_first_not_of(kLiteral) == std::string::npos) return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace kest::updater

extern "C" void UPDTSetNetworkInstall(int on) { g_network_install = on ? 1 : 0; }

extern "C" int UPDTIsNetworkInstall(void) { return g_network_install; }

extern "C" int UPDTDetectNetworkInstall(void) {
    struct stat st;
    // A missing /initrd (or any lstat failure) counts as a network install.
    g_network_install = lstat("/initrd", &st) != 0 ? 1 : 0;
    return g_network_install;
}

extern "C" int UPDTExecuteStatus(const char *command) {
    if (!command) return -1;
    return RunShell(command);
}

extern "C" int UPDTExecute(const char *command) {
    // Any nonzero status, including a signal death, is logged and collapsed to -1.
    int ret = command ? RunShell(command) : -1;
    if (ret != 0) {
        UPDT_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command ? command : "(null)", ret);
        return -1;
    }
    return 0;
}

extern "C" int UPDTMountRoot(const char *device) {
    if (!device) return -1;
    return kest::updater::Boundary(-1, "shell", [&] {
        using kest::updater::ShellWord;
        std::string mkdir = std::string("/bin/mkdir -p ") + UPDT_ROOT_MOUNT + " > /dev/null 2>&1";
        int ret = RunShell(mkdir.c_str());
        struct stat st;
        // A failed mkdir is tolerated when the directory already exists.
        if (ret != 0 && !(stat(UPDT_ROOT_MOUNT, &st) == 0 && S_ISDIR(st.st_mode))) {
            UPDT_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT);
            return ret;
        }
        // A mount from the same device returns 0, although it is logged as an error.
        if (MountedFrom(UPDT_ROOT_MOUNT, device)) {
            UPDT_ERR("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT);
            return 0;
        }
        std::string mount = "/bin/mount " + ShellWord(device) + " " + UPDT_ROOT_MOUNT;
        ret = RunShell(mount.c_str());
        if (ret != 0) UPDT_ERR("mount root partition failed. devPath=%s, path=%s", device, UPDT_ROOT_MOUNT);
        return ret;
    });
}

extern "C" int UPDTUnmount(const char *mount_point) {
    if (!mount_point) return -1;
    return kest::updater::Boundary(-1, "shell", [&] {
        std::string command = std::string(g_network_install ? "/bin/umount -f " : "/bin/umount -R ") +
                              kest::updater::ShellWord(mount_point);
        int ret = RunShell(command.c_str());
        if (ret != 0) UPDT_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command.c_str(), ret);
        return ret;
    });
}

extern "C" int UPDTShellQuote(const char *word, char *out, size_t size) {
    if (!word || !out || size == 0) return -1;
    return kest::updater::Boundary(-1, "shell", [&] {
        std::string quoted = kest::updater::ShellWord(word);
        // The output needs room for the NUL. For example, "a b" quotes to "'a b'", 5 characters,
        // so size must be at least 6; on success the length is returned.
        if (quoted.size() >= size) {
            out[0] = '\0';
            return -1;
        }
        memcpy(out, quoted.c_str(), quoted.size() + 1);
        return static_cast<int>(quoted.size());
    });
}
