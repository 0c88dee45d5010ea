// kest-testbed: runs a command inside a simulated appliance.
//
// The command gets private mount, IPC, network, PID and UTS namespaces, an
// overlay of the host root, loop-backed block devices and volumes from a
// fixture, its own /proc/sys/kernel files, a captured /dev/log and the
// platform stand-ins. Everything the testbed makes lives in its namespaces:
// the work files sit on a tmpfs only the namespace sees, loop devices clear
// themselves when their last user goes, and the namespace's init is killed
// with its parent, so nothing outlives a run, however it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "devices.h"
#include "log_capture.h"
#include "manifest.h"
#include "setup_util.h"

namespace fs = std::filesystem;
using kest::testbed::BlockDevice;
using kest::testbed::Manifest;
using namespace kest::testbed;
using kest::testbed::BindLogSocket;
using kest::testbed::DrainLog;

namespace {

constexpr int kSetupFailed = 125;
constexpr const char *kLogInside = "/run/kest-testbed/syslog.log";




// Everything the namespace's init needs, opened before anything is mounted
// over the paths they came from.
struct Context {
    Options opt;
    Manifest manifest;
    std::string fixture_dir;
    // Opened by init before it mounts over the paths they came from (a
    // bind mount needs a source in init's own mount namespace).
    int fixture_fd = -1;
    int standins_fd = -1;
    int keep_fd = -1;
    std::string keep_dir;
    std::vector<int> bind_fds;
    std::string cwd;
    pid_t outer_pid = 0;
};








// ---- block devices -------------------------------------------------------










// ---- the root ------------------------------------------------------------

void BuildDev(const std::string &root) {
    std::string dev = root + "/dev";
    Mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755");
    const struct {
        const char *name;
        unsigned maj, min;
        mode_t mode;
    } nodes[] = {{"null", 1, 3, 0666}, {"zero", 1, 5, 0666},  {"full", 1, 7, 0666},
                 {"random", 1, 8, 0666}, {"urandom", 1, 9, 0666}, {"tty", 5, 0, 0666},
                 {"ptmx", 5, 2, 0666}};
    for (const auto &n : nodes) {
        std::string p = dev + "/" + n.name;
        if (mknod(p.c_str(), S_IFCHR | n.mode, makedev(n.maj, n.min)) != 0) FailErrno("cannot create " + p);
        chmod(p.c_str(), n.mode);
    }
    MkdirP(dev + "/pts");
    Mount("/dev/pts", dev + "/pts", nullptr, MS_BIND);
    MkdirP(dev + "/shm", 01777);
    Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    symlink("/proc/self/fd", (dev + "/fd").c_str());
    symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
    symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
    symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
}

// /proc/sys/kernel is the appliance kernel's: a tmpfs with its own files,
// plus the few real entries ordinary programs read.
void BuildProc(const std::string &root, const Manifest &m) {
    Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    std::string kernel = root + "/proc/sys/kernel";
    Mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    if (m.hw_version) WriteFile(kernel + "/kest_hw_version", *m.hw_version + "\n");
    WriteFile(kernel + "/kest_install_flag", "0\n");
    for (const char *name : {"hostname", "domainname", "osrelease", "ostype", "version", "pid_max", "threads-max",
                             "ngroups_max", "cap_last_cap", "overflowuid", "overflowgid", "sem", "shmmax", "shmall",
                             "shmmni", "msgmax", "msgmnb", "msgmni", "random"}) {
        std::string real = std::string("/proc/sys/kernel/") + name;
        struct stat st;
        if (stat(real.c_str(), &st) != 0) continue;
        std::string target = kernel + "/" + name;
        if (S_ISDIR(st.st_mode))
            MkdirP(target);
        else
            WriteFile(target, "");
        Mount(real, target, nullptr, MS_BIND);
    }
}




void LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) FailErrno("socket");
    ifreq ifr{};
    snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) FailErrno("cannot read lo flags");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) FailErrno("cannot bring lo up");
    close(s);
}

void CopyKept(const Context &ctx, const std::string &root) {
    if (ctx.keep_fd < 0) return;
    for (const auto &[inside, name] :
         {std::pair{std::string(kLogInside), "syslog.log"}, std::pair{std::string("/run/kest-platform/journal"), "journal"}}) {
        std::ifstream in(root + inside, std::ios::binary);
        if (!in) continue;
        std::ostringstream s;
        s << in.rdbuf();
        int fd = openat(ctx.keep_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) continue;
        std::string data = s.str();
        ssize_t w = write(fd, data.data(), data.size());
        (void)w;
        close(fd);
    }
}

// A stand-in that takes the place of a host program (sfdisk) may hand
// other calls on to it: the host's program stays at
// /usr/lib/kest-platform/real/<name>.
void KeepReplacedPrograms(const std::string &standins, const std::string &root) {
    const std::string real = root + "/usr/lib/kest-platform/real";
    for (auto it = fs::recursive_directory_iterator(standins); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) continue;
        // By text: the stand-in folder is reached through a descriptor whose
        // target may be hidden by now (a checkout under /tmp).
        std::string host = root + it->path().string().substr(standins.size());
        std::error_code ec;
        if (!fs::is_regular_file(host, ec)) continue;
        MkdirP(real);
        fs::copy_file(host, real + "/" + it->path().filename().string(), fs::copy_options::overwrite_existing, ec);
    }
}

int StatusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

int OpenDir(const std::string &path, const std::string &what) {
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) FailErrno("cannot open " + what + " " + path);
    return fd;
}

// ---- init of the namespaces ----------------------------------------------

[[noreturn]] void ExecCommand(const Context &ctx, const std::string &root) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, 0);
    if (chroot(root.c_str()) != 0) {
        fprintf(stderr, "kest-testbed: chroot: %s\n", strerror(errno));
        _exit(kSetupFailed);
    }
    if (chdir(ctx.cwd.c_str()) != 0 && chdir("/") != 0) _exit(kSetupFailed);
    setenv("KEST_TESTBED", "1", 1);
    setenv("KEST_TESTBED_LOG", kLogInside, 1);
    setenv("HOSTNAME", ctx.manifest.hostname.c_str(), 1);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    std::vector<char *> argv;
    for (const auto &a : ctx.opt.command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    int err = errno;
    fprintf(stderr, "kest-testbed: cannot run '%s': %s\n", argv[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126);
}

int RunInit(Context &ctx) {
    // Die with the testbed process: the kernel then tears down every mount,
    // the tmpfs with the images and, through autoclear, the loop devices.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&sigs, s);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);

    std::string work = "/tmp/kest-testbed." + std::to_string(ctx.outer_pid);
    std::string root = work + "/root";
    int log_sock = -1, log_fd = -1;
    try {
        ctx.fixture_fd = OpenDir(ctx.fixture_dir, "fixture");
        if (fs::is_directory(ctx.opt.standins)) ctx.standins_fd = OpenDir(ctx.opt.standins, "stand-in folder");
        for (const auto &b : ctx.opt.binds) ctx.bind_fds.push_back(OpenDir(b, "bind folder"));
        Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);
        Mount("kest-testbed", "/tmp", "tmpfs", 0, "mode=0700");
        for (const char *d : {"upper", "overlay-work", "root", "fixture", "mnt"}) MkdirP(work + "/" + d, 0700);
        Run({"cp", "-a", FdPath(ctx.fixture_fd) + "/.", work + "/fixture"});
        Mount("overlay", root, "overlay", 0,
              "lowerdir=/,upperdir=" + work + "/upper,workdir=" + work + "/overlay-work");
        BuildProc(root, ctx.manifest);
        Mount("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
        BuildDev(root);
        Mount("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        Mount("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        if (fs::is_directory(work + "/fixture/tree")) Run({"cp", "-a", work + "/fixture/tree/.", root + "/"});
        if (ctx.standins_fd >= 0) {
            KeepReplacedPrograms(FdPath(ctx.standins_fd), root);
            // A host program that is a link (insmod -> kmod) is replaced, not written through.
            Run({"cp", "-a", "--remove-destination", FdPath(ctx.standins_fd) + "/.", root + "/"});
        }
        BuildDevices(ctx.manifest, work, root);
        BuildVolumes(ctx.manifest, work, root);
        MkdirP(root + "/run/kest-platform/scenario");
        MkdirP(root + "/run/kestsdk/lock");  // made by the appliance's boot
        WriteFile(root + "/run/kest-platform/journal", "");
        MkdirP(root + "/run/kest-testbed");
        WriteFile(root + kLogInside, "");
        WriteFile(root + "/run/kest-testbed/substitutions", Substitutions());
        log_fd = open((root + kLogInside).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (log_fd < 0) FailErrno("cannot open " + root + kLogInside);
        log_sock = BindLogSocket(root + "/dev/log");
        // Last: the root is complete, so nothing laid out above can land in
        // a host folder through a bind.
        for (size_t i = 0; i < ctx.bind_fds.size(); ++i) {
            MkdirP(root + ctx.opt.binds[i]);
            Mount(FdPath(ctx.bind_fds[i]), root + ctx.opt.binds[i], nullptr, MS_BIND | MS_REC);
        }
        if (sethostname(ctx.manifest.hostname.c_str(), ctx.manifest.hostname.size()) != 0) FailErrno("sethostname");
        LoopbackUp();
    } catch (const std::exception &e) {
        fprintf(stderr, "kest-testbed: %s\n", e.what());
        return kSetupFailed;
    }
    for (int fd : ctx.bind_fds) close(fd);
    close(ctx.fixture_fd);
    if (ctx.standins_fd >= 0) close(ctx.standins_fd);

    pid_t child = fork();
    if (child < 0) {
        perror("kest-testbed: fork");
        return kSetupFailed;
    }
    if (child == 0) ExecCommand(ctx, root);

    int exit_code = -1;
    while (exit_code < 0) {
        pollfd fds[2] = {{log_sock, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) DrainLog(log_sock, log_fd);
        if (!(fds[1].revents & POLLIN)) continue;
        signalfd_siginfo si;
        if (read(sigfd, &si, sizeof si) != sizeof si) continue;
        if (si.ssi_signo != SIGCHLD) {
            kill(child, static_cast<int>(si.ssi_signo));
            continue;
        }
        // Init reaps every orphan of the namespace, not only its own child.
        int status;
        for (pid_t p; (p = waitpid(-1, &status, WNOHANG)) > 0;)
            if (p == child) exit_code = StatusCode(status);
    }
    // Whatever the command left running goes with it.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    DrainLog(log_sock, log_fd);
    CopyKept(ctx, root);
    umount2(root.c_str(), MNT_DETACH);
    CloseLoops();
    return exit_code;
}

// ---- the outer process ---------------------------------------------------

pid_t g_init_pid = 0;

void Forward(int sig) {
    if (g_init_pid > 0) kill(g_init_pid, sig);
}







}  // namespace

int main(int argc, char **argv) {
    Context ctx;
    try {
        ParseArgs(argc, argv, ctx.opt);
        if (geteuid() != 0) throw SetupError("must run as root (it mounts and makes loop devices)");
        std::string fixture = ResolveFixture(ctx.opt);
        try {
            ctx.manifest = kest::testbed::ParseManifest(ReadFile(fixture + "/manifest"));
        } catch (const kest::testbed::ManifestError &e) {
            throw SetupError("fixture " + fixture + ": " + e.what());
        }
        for (const BlockDevice &d : ctx.manifest.devices) {
            if (!d.content.empty() && !fs::is_directory(fixture + "/" + d.content))
                throw SetupError("fixture " + fixture + ": content folder '" + d.content + "' of " + d.name + " is missing");
            for (const auto &p : d.parts)
                if (!p.content.empty() && !fs::is_directory(fixture + "/" + p.content))
                    throw SetupError("fixture " + fixture + ": content folder '" + p.content + "' of " + p.name + " is missing");
        }
        for (const std::string &tool : ctx.manifest.RequiredTools())
            if (!FindInPath(tool)) throw SetupError(tool + " not found (the fixture needs it; scripts/setup installs it)");
        ctx.fixture_dir = fixture;
        for (const auto &b : ctx.opt.binds)
            if (!fs::is_directory(b)) throw SetupError("cannot bind " + b + ": not a folder");
        RefuseCoveringBinds(ctx.opt, ctx.manifest, ctx.fixture_dir);
        char cwd[4096];
        ctx.cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
        for (const char *hidden : {"/tmp", "/run", "/dev", "/proc", "/sys"}) {
            std::string h = hidden;
            bool under = ctx.cwd.rfind(h + "/", 0) == 0;
            bool bound = false;
            for (const auto &b : ctx.opt.binds) bound |= ctx.cwd == b || ctx.cwd.rfind(b + "/", 0) == 0;
            if (!under || bound) continue;
            // A working folder the testbed would cover is not bound: the
            // command then starts in "/".
            ctx.opt.binds.push_back(ctx.cwd);
            try {
                RefuseCoveringBinds(ctx.opt, ctx.manifest, ctx.fixture_dir);
            } catch (const SetupError &) {
                ctx.opt.binds.pop_back();
            }
        }
        if (ctx.opt.keep) {
            const char *tmp = getenv("TMPDIR");
            std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-testbed-keep.XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (!mkdtemp(buf.data())) FailErrno("cannot create " + tmpl);
            ctx.keep_dir = buf.data();
            ctx.keep_fd = OpenDir(ctx.keep_dir, "keep folder");
            fprintf(stderr, "kest-testbed: log and journal kept in %s\n", ctx.keep_dir.c_str());
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "kest-testbed: %s\n", e.what());
        return 2;
    }
    ctx.outer_pid = getpid();

    fflush(nullptr);
    long pid = syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS | SIGCHLD,
                       nullptr, nullptr, nullptr, 0);
    if (pid < 0) {
        fprintf(stderr, "kest-testbed: cannot create namespaces: %s\n", strerror(errno));
        return 2;
    }
    if (pid == 0) _exit(RunInit(ctx));

    g_init_pid = static_cast<pid_t>(pid);
    struct sigaction sa {};
    sa.sa_handler = Forward;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
    int status = 0;
    while (waitpid(g_init_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("kest-testbed: waitpid");
            return 2;
        }
    }
    return StatusCode(status);
}
