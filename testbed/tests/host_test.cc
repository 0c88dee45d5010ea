// The testbed seen from the host: exit statuses, bad input, isolation of
// two runs, and nothing left behind however a run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The canonical path of this test binary, set first in main; TwoTestbedsAreIsolated binds its
// folder into each testbed and runs it there again as the helper.
std::string g_self;

// The outcome of one shell command, with status -1 when the command did not exit normally.
struct Result {
    int status;
    std::string out;  // standard output and error
};

// Runs cmd through popen, reads the pipe to end of file, then pclose; only a normal exit gives a
// status, so a death by signal of what popen ran reports -1 and any 137 seen is a real exit code.
Result Sh(const std::string &cmd) {
    Result r{-1, {}};
    // Standard error is folded into the pipe so the testbed's messages land in out, where
    // BadInputGivesOneClearLine counts their lines.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The binary path comes from the build as KEST_TESTBED_BIN; args go through the shell, so quotes
// inside them, as in -c 'exit 7', group words.
std::string Testbed(const std::string &args) { return std::string(KEST_TESTBED_BIN) + " " + args; }

// A file that cannot be opened, such as a loop entry without a backing_file, reads as an empty
// string.
std::string Slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loop devices whose backing file belongs to the testbed started as `pid`.
int LoopsOf(pid_t pid) {
    // The testbed's work folder is /tmp/kest-testbed.<pid>, so a loop backed by a file there
    // belongs to this run; the slashes on both sides keep pid 12 from matching a folder of pid
    // 123.
    std::string marker = "/kest-testbed." + std::to_string(pid) + "/";
    int count = 0;
    for (const auto &e : fs::directory_iterator("/sys/block")) {
        std::string name = e.path().filename();
        // rfind at position 0 is a prefix test: only entries named loop… are looked at.
        if (name.rfind("loop", 0) != 0) continue;
        if (Slurp(e.path().string() + "/loop/backing_file").find(marker) != std::string::npos) ++count;
    }
    return count;
}

// Loop devices may still be detaching after the testbed exits: polls 500 times at 10 ms, about 5
// seconds, before giving up.
bool WaitNoLoops(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (LoopsOf(pid) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Every process below `root` in the host's process tree.
std::vector<pid_t> DescendantsOf(pid_t root) {
    // Each pid in /proc mapped to its parent pid, read from its stat line.
    std::map<pid_t, pid_t> parent;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = Slurp(e.path().string() + "/stat");
        // The command name in stat sits in parentheses and may hold spaces or ')', so parsing
        // starts after the last ')'; +2 skips ") " to reach the state field, then the parent pid.
        size_t close = stat.rfind(')');
        // A process that exited between the listing and the read gives an empty stat and is
        // skipped here.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> found;
    // Walks each process's ancestors until pid 1 or a pid not in the map; it counts once any
    // link's parent is root. With root 100, 101 under 100 and 102 under 101: for 102, up=102 has
    // parent 101, then up=101 has parent 100, so 102 is found.
    for (const auto &[p, _] : parent)
        for (pid_t up = p; up > 1 && parent.count(up); up = parent[up])
            if (parent[up] == root) {
                found.push_back(p);
                break;
            }
    return found;
}

// Compared before and after a run to see that the host's view of the mount table came back
// unchanged.
std::string HostMounts() { return Slurp("/proc/self/mountinfo"); }

// mkdtemp replaces the X's to make a fresh folder; the destructor removes it with everything in
// it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/testbed_host_test.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Starts the testbed in the background and returns its pid.
pid_t Spawn(const std::vector<std::string> &args) {
    // The child's pid is the testbed's own pid, since execv replaces the child, which is why
    // LoopsOf and /tmp/kest-testbed.<pid> match it; standard output goes to /dev/null, standard
    // error is inherited, and 127 marks a failed exec.
    pid_t pid = fork();
    if (pid == 0) {
        // const_cast only because execv takes char*; the strings outlive the exec call in this
        // child.
        std::vector<char *> argv = {const_cast<char *>(KEST_TESTBED_BIN)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Gives up early when `runner` (if given) has already exited.
bool WaitForFile(const std::string &path, std::chrono::milliseconds timeout = 30s, pid_t runner = 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A WNOHANG waitpid that returns runner reaps it, so after a false return the caller
        // cannot collect that exit status again.
        if (runner > 0 && waitpid(runner, nullptr, WNOHANG) == runner) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(TestbedHost, PassesTheCommandsExitStatus) {
    // The testbed exits with its command's code, so 7 comes back through Sh as 7.
    EXPECT_EQ(Sh(Testbed("--fixture bare -- /bin/sh -c 'exit 7'")).status, 7);
    EXPECT_EQ(Sh(Testbed("--fixture bare -- /bin/true")).status, 0);
    // Killed by a signal: 128 + signal, as a shell reports it.
    EXPECT_EQ(Sh(Testbed("--fixture bare -- /bin/sh -c 'kill -9 $$'")).status, 137);
}

// Each fixture folder holds a one-line manifest: an unknown file system, a content folder the
// fixture lacks, and a vfat device that needs mkfs.vfat.
TEST(TestbedHost, BadInputGivesOneClearLine) {
    TempDir t;
    fs::create_directories(t.path() + "/broken");
    std::ofstream(t.path() + "/broken/manifest") << "device kestboot2 size=64M fs=zfs\n";
    fs::create_directories(t.path() + "/nocontent");
    std::ofstream(t.path() + "/nocontent/manifest") << "device kestboot2 size=8M fs=ext2 content=boot2\n";
    fs::create_directories(t.path() + "/vfat");
    std::ofstream(t.path() + "/vfat/manifest") << "device kestboot1 size=8M fs=vfat\n";
    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--fixture nosuchfixture -- /bin/true", 2, "kest-testbed: unknown fixture 'nosuchfixture'"},
        {"--fixture " + t.path() + "/broken -- /bin/true", 2, "manifest line 1: unknown file system 'zfs'"},
        {"--fixture " + t.path() + "/nocontent -- /bin/true", 2, "content folder 'boot2' of kestboot2 is missing"},
        {"--fixture bare -- /no/such/program", 127, "kest-testbed: cannot run '/no/such/program': No such file"},
        {"--fixture bare", 2, "kest-testbed: no command given"},
        {"--frobnicate -- /bin/true", 2, "kest-testbed: unknown option '--frobnicate'"},
        {"--bind relative -- /bin/true", 2, "absolute path"},
        // The image tools are looked up where the testbed will run them.
        {"--fixture " + t.path() + "/vfat -- /bin/true", 2, "mkfs.vfat not found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Only the vfat case runs with a PATH without the sbin folders, so the testbed cannot find
        // mkfs.vfat; the others keep the caller's PATH.
        std::string env = c.message == "mkfs.vfat not found" ? "PATH=/usr/bin:/bin " : "";
        Result r = Sh(env + Testbed(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // Exactly one newline in standard output and error together: the one clear line and
        // nothing else.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}

// Every path under `dir` with its size: what the host folder holds.
std::string Listing(const std::string &dir) {
    // Folders end with "/", regular files carry their byte size, so an added, removed or resized
    // entry changes the listing.
    std::string out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        out += e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/") + "\n";
    return out;
}

// Regression: the binds were mounted before the fixture tree, the stand-ins
// and the devices were laid out, so those landed in the host folder.
TEST(TestbedHost, NeverWritesIntoABoundHostFolder) {
    TempDir host, work;
    const std::string bound = host.path() + "/bound";
    fs::create_directories(bound);
    std::ofstream(bound + "/precious") << "host data";
    // Builds a fixture whose tree holds one file at the absolute path tree_file mirrored under
    // dir/tree, e.g. <host>/bound/planted becomes dir/tree<host>/bound/planted; the manifest gives
    // a hostname and one small tmpfs volume.
    auto fixture = [&](const std::string &name, const std::string &tree_file) {
        std::string dir = work.path() + "/" + name;
        fs::create_directories(dir + "/tree" + fs::path(tree_file).parent_path().string());
        std::ofstream(dir + "/manifest") << "hostname kestnas\nvolume 1 tmpfs size=1M\n";
        std::ofstream(dir + "/tree" + tree_file) << "from the fixture";
        return dir;
    };
    const std::string standins = work.path() + "/standins";
    fs::create_directories(standins + bound + "/bin");
    std::ofstream(standins + bound + "/bin/tool") << "stand-in";
    const std::string inside = fixture("inside", bound + "/planted");
    const std::string beside = fixture("beside", host.path() + "/beside/file");
    // Taken once before any run; every case, refused or accepted, must leave this listing
    // unchanged.
    const std::string before = Listing(host.path());

    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--fixture " + inside + " --bind " + bound, 2, "cannot bind " + bound + ": it would cover " + bound + "/planted"},
        {"--fixture bare --standins " + standins + " --bind " + bound, 2, "it would cover " + bound + "/bin/tool"},
        {"--fixture " + beside + " --bind " + host.path(), 2, "it would cover " + host.path() + "/beside/file"},
        {"--fixture bare --bind /", 2, "cannot bind /: it would cover the whole simulated root"},
        {"--fixture bare --bind /usr", 2, "cannot bind /usr: it would cover /usr/"},
        {"--fixture bare --bind /run", 2, "cannot bind /run: it would cover /run"},
        // Nothing laid out falls in the folder: bound, and only the command writes there.
        {"--fixture " + beside + " --bind " + bound + " -- /bin/sh -c 'test -f " + host.path() +
             "/beside/file && cat " + bound + "/precious'",
         0, "host data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Cases without a command get "-- /bin/true" so the testbed gets past "no command given"
        // to the bind check.
        std::string args = c.args.find(" -- ") == std::string::npos ? c.args + " -- /bin/true" : c.args;
        Result r = Sh(Testbed(args));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(Listing(host.path()), before) << "the host folder changed";
    }
}

// The command dies by signal: the testbed must still exit 137, free its loop devices, restore the
// mounts and remove its work folder.
TEST(TestbedHost, LeavesNothingBehindWhenTheCommandIsKilled) {
    std::string before = HostMounts();
    pid_t pid = Spawn({"--", "/bin/sh", "-c", "kill -9 $$"});
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 137);
    EXPECT_TRUE(WaitNoLoops(pid));
    EXPECT_EQ(HostMounts(), before);
    EXPECT_FALSE(fs::exists("/tmp/kest-testbed." + std::to_string(pid)));
}

// A SIGKILL leaves the testbed no chance to clean up itself; loops and mounts must still go, and
// the command must not survive it.
TEST(TestbedHost, LeavesNothingBehindWhenTheTestbedIsKilled) {
    TempDir t;
    std::string before = HostMounts();
    std::string ready = t.path() + "/ready";
    // The ready file in the bound folder shows the command started; exec makes sleep replace the
    // shell so one process has the command line "sleep 600".
    pid_t pid = Spawn({"--bind", t.path(), "--", "/bin/sh", "-c", "touch " + ready + "; exec sleep 600"});
    // Passing pid stops the wait early if the testbed dies before the command starts.
    ASSERT_TRUE(WaitForFile(ready, 30s, pid));
    // At least one loop while running, so the later zero is a real cleanup, not a run that never
    // had any.
    EXPECT_GT(LoopsOf(pid), 0);
    std::vector<pid_t> sleepers;
    // cmdline holds the arguments separated and ended by NUL bytes, hence the exact
    // "sleep\0600\0"; only processes below this testbed in the host tree are looked at.
    for (pid_t p : DescendantsOf(pid))
        if (Slurp("/proc/" + std::to_string(p) + "/cmdline") == std::string("sleep") + '\0' + "600" + '\0')
            sleepers.push_back(p);
    ASSERT_EQ(sleepers.size(), 1u) << "the command runs under this testbed";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(WaitNoLoops(pid));
    EXPECT_EQ(HostMounts(), before);
    // The sleeping command went with its namespace.
    for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(sleepers[0])); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(sleepers[0]))) << "the command outlived its testbed";
}

// With --keep the testbed prints "kept in <folder>" and leaves the log and journal there; the
// command logs one warning and runs /usr/bin/cksum for the journal to record.
TEST(TestbedHost, KeepsLogAndJournalWhenAsked) {
    Result r = Sh(Testbed("--fixture bare --keep -- /bin/sh -c 'logger -p daemon.warning kept-line; /usr/bin/cksum </dev/null; sleep 0.2'"));
    ASSERT_EQ(r.status, 0) << r.out;
    size_t at = r.out.find("kept in ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 8 is the length of "kept in ", so the path starts right after it and is cut at its line end.
    std::string dir = r.out.substr(at + 8);
    dir.erase(dir.find('\n'));
    // A captured line starts with the numeric level, 4 for warning, then facility.level name.
    EXPECT_NE(Slurp(dir + "/syslog.log").find("4 daemon.warning "), std::string::npos);
    EXPECT_NE(Slurp(dir + "/journal").find("/usr/bin/cksum"), std::string::npos);
    fs::remove_all(dir);
}

// Two appliances at once: each takes the fixed semaphore key and port.
TEST(TestbedHost, TwoTestbedsAreIsolated) {
    // Both runs bind the shared temp folder to exchange ready and error files, and this binary's
    // folder so g_self can run inside; each runs Helper naming itself and the other.
    TempDir t;
    std::string bin_dir = fs::path(g_self).parent_path();
    pid_t a = Spawn({"--fixture", "bare", "--bind", t.path(), "--bind", bin_dir, "--", g_self, "--helper", t.path(), "a", "b"});
    pid_t b = Spawn({"--fixture", "bare", "--bind", t.path(), "--bind", bin_dir, "--", g_self, "--helper", t.path(), "b", "a"});
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    // When a helper failed, its .err file holds the reason.
    EXPECT_EQ(WEXITSTATUS(sa), 0) << Slurp(t.path() + "/a.err");
    EXPECT_EQ(WEXITSTATUS(sb), 0) << Slurp(t.path() + "/b.err");
}

// Inside a testbed: take the key and the port, say so, wait for the other
// run to have done the same while still holding both.
int Helper(const std::string &dir, const std::string &me, const std::string &other) {
    // Opened first so each failure below can write why for the host side to print.
    FILE *err = fopen((dir + "/" + me + ".err").c_str(), "w");
    // IPC_EXCL makes semget fail when the key already exists, so two runs sharing one IPC
    // namespace would fail here.
    int id = semget(0x91491045, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) {
        fprintf(err, "semget: %s\n", strerror(errno));
        return 1;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_addr is zero from the value-initialisation, so this binds every address; a second run in
    // the same network namespace fails with the port in use.
    addr.sin_port = htons(3265);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 1) != 0) {
        fprintf(err, "bind 0.0.0.0:3265: %s\n", strerror(errno));
        return 1;
    }
    // Written only once both the key and the port are held.
    std::ofstream(dir + "/" + me + ".ready") << "1";
    // The default 30-second wait, with no runner to watch.
    if (!WaitForFile(dir + "/" + other + ".ready")) {
        fprintf(err, "the other testbed never got ready\n");
        return 1;
    }
    std::this_thread::sleep_for(100ms);
    return 0;
}

}  // namespace

// main resolves g_self before anything else.
int main(int argc, char **argv) {
    g_self = fs::canonical("/proc/self/exe");
    // Exactly "--helper dir me other" marks the run inside a testbed: it does Helper's work and
    // never reaches gtest.
    if (argc == 5 && std::string(argv[1]) == "--helper") return Helper(argv[2], argv[3], argv[4]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
