#include "devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "setup_util.h"

namespace fs = std::filesystem;

namespace kest::testbed {

namespace {

// Loop devices stay open here until init exits; with autoclear the kernel
// detaches each one once the last mount and descriptor are gone.
std::vector<int> g_loop_fds;

}  // namespace

void CloseLoops() {
    for (int fd : g_loop_fds) close(fd);
}

namespace {


// offset and size in bytes; size 0 means to the end of the image.
dev_t AttachLoop(const std::string &image, uint64_t offset = 0, uint64_t size = 0) {
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) FailErrno("cannot open /dev/loop-control");
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) FailErrno("cannot open " + image);
    // LOOP_CTL_GET_FREE can hand out a device that someone else then takes; EBUSY from
    // LOOP_CONFIGURE sends the loop round to ask again, up to 64 times, while any other error
    // fails at once.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) FailErrno("no free loop device");
        std::string node = "/dev/loop" + std::to_string(n);
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // devtmpfs may lag behind a loop device just created.
            usleep(10000);
            continue;
        }
        // LOOP_CONFIGURE sets the backing file, flags, offset and size limit in a single call, so
        // the device is never visible attached without its extent.
        loop_config cfg{};
        cfg.fd = static_cast<__u32>(backing);
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = size;
        snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            struct stat st;
            // The opened loop node's st_rdev is the device number the node under root is then
            // created with.
            fstat(fd, &st);
            g_loop_fds.push_back(fd);
            // The loop device holds its own reference to the backing file, so closing backing here
            // leaves the attachment in place.
            close(backing);
            close(ctl);
            return st.st_rdev;
        }
        int err = errno;
        close(fd);
        if (err != EBUSY) {
            errno = err;
            FailErrno("cannot attach " + image + " to " + node);
        }
    }
    Fail("cannot find a free loop device for " + image);
}

struct Extent {
    uint64_t start, size;  // bytes
};

// Where sfdisk put the partitions. The kernel here may read no partition
// tables at all, so each partition gets a loop device of its own over its
// extent of the disk image.
std::vector<Extent> PartitionExtents(const std::string &image) {
    std::vector<Extent> out;
    std::istringstream dump(Run({"sfdisk", "--dump", image}));
    for (std::string line; std::getline(dump, line);) {
        size_t st = line.find("start="), sz = line.find("size=");
        if (line.rfind(image, 0) != 0 || st == std::string::npos || sz == std::string::npos) continue;
        // sfdisk --dump gives start= and size= in 512-byte sectors on lines beginning with the
        // image path, e.g. start=2048, size=4096 becomes an extent at byte 1048576 of 2097152
        // bytes; header lines such as 'label:' do not begin with the path and are skipped.
        out.push_back({std::stoull(line.substr(st + 6)) * 512, std::stoull(line.substr(sz + 5)) * 512});
    }
    return out;
}

void MakeBlockNode(const std::string &path, dev_t dev) {
    MkdirP(fs::path(path).parent_path());
    // Any earlier node at the path is removed first, because mknod fails on an existing file.
    unlink(path.c_str());
    if (mknod(path.c_str(), S_IFBLK | 0660, dev) != 0) FailErrno("cannot create " + path);
    chown(path.c_str(), 0, 6);  // group "disk"
}

std::string CreateImage(const std::string &dir, const std::string &name, uint64_t size) {
    std::string path = dir + "/" + name + ".img";
    // O_EXCL makes a second image of the same name in one work folder fail instead of reusing the
    // first; ftruncate only sets the length.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) FailErrno("cannot create " + path);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) FailErrno("cannot size " + path);
    close(fd);
    return path;
}

bool KernelHasFileSystem(const std::string &fstype) {
    std::ifstream in("/proc/filesystems");
    for (std::string line; std::getline(in, line);) {
        // Lines of /proc/filesystems look like "nodev\tname" or "\tname"; the name is whatever
        // follows the last tab.
        size_t tab = line.rfind('\t');
        if ((tab == std::string::npos ? line : line.substr(tab + 1)) == fstype) return true;
    }
    return false;
}

// What the testbed had to change because the kernel lacks a file system,
// for tests and people to read in /run/kest-testbed/substitutions.
std::string g_substitutions;

}  // namespace

const std::string &Substitutions() { return g_substitutions; }

namespace {


void MakeFileSystem(const std::string &node, std::string fstype, const std::string &content_dir,
                    const std::string &scratch) {
    // 'none' leaves the device unformatted.
    if (fstype == "none") return;
    if (fstype == "vfat" && !KernelHasFileSystem("vfat")) {
        // Callers mount without naming the type, so ext2 stands in unseen.
        g_substitutions += fs::path(node).filename().string() + " vfat ext2 (the kernel has no vfat)\n";
        fstype = "ext2";
    }
    if (fstype == "vfat") {
        Run({"mkfs.vfat", node});
        if (content_dir.empty()) return;
        // mkfs.vfat cannot fill a file system from a folder, so the content is copied in through a
        // temporary mount at scratch; a failed copy detaches that mount lazily before rethrowing,
        // so scratch is free for the next device.
        MkdirP(scratch);
        Mount(node, scratch, "vfat", 0);
        try {
            Run({"cp", "-rT", content_dir, scratch});
        } catch (...) {
            umount2(scratch.c_str(), MNT_DETACH);
            throw;
        }
        if (umount(scratch.c_str()) != 0) FailErrno("cannot unmount " + scratch);
        return;
    }
    // These are mke2fs options: -F forces it onto a device node, -m 0 reserves no blocks for root,
    // and -d fills the new file system from content_dir when it is made.
    std::vector<std::string> argv = {"mkfs." + fstype, "-F", "-q", "-m", "0"};
    if (!content_dir.empty()) {
        argv.push_back("-d");
        argv.push_back(content_dir);
    }
    argv.push_back(node);
    Run(argv);
}

}  // namespace

void BuildDevices(const Manifest &manifest, const std::string &work, const std::string &root) {
    std::string images = work + "/images";
    MkdirP(images, 0700);
    std::string fixture = work + "/fixture";
    // Content paths in the manifest are relative to the fixture copy in work; an empty one means
    // no content.
    auto content = [&](const std::string &c) { return c.empty() ? std::string() : fixture + "/" + c; };
    std::vector<std::pair<std::string, dev_t>> made;
    std::string layout;  // partitions: name, start sector, sectors, type
    for (const BlockDevice &d : manifest.devices) {
        std::string image = CreateImage(images, d.name, d.size);
        if (d.is_disk) {
            std::string script = "label: gpt\n";
            for (const auto &p : d.parts)
                script += p.size ? "size=" + std::to_string(p.size / 512) + "\n" : std::string(",\n");
            // --no-reread and --no-tell-kernel keep sfdisk from touching kernel partition state,
            // since the image is a plain file at this point.
            Run({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image}, script);
        }
        dev_t dev = AttachLoop(image);
        std::string node = root + "/dev/" + d.name;
        MakeBlockNode(node, dev);
        made.emplace_back(d.name, dev);
        MakeFileSystem(node, d.fs, content(d.content), work + "/mnt");
        // A device without parts gets no extents, so the check passes with zero on both sides;
        // otherwise sfdisk's dump must list exactly as many extents, matched to parts by order.
        std::vector<Extent> extents = d.is_disk ? PartitionExtents(image) : std::vector<Extent>{};
        if (extents.size() != d.parts.size()) Fail("sfdisk made " + std::to_string(extents.size()) + " partitions on " + d.name);
        for (size_t i = 0; i < d.parts.size(); ++i) {
            // Each layout line gives start and length in sectors, and type 83 for every partition.
            layout += d.parts[i].name + " " + std::to_string(extents[i].start / 512) + " " +
                      std::to_string(extents[i].size / 512) + " 83\n";
            dev_t pdev = AttachLoop(image, extents[i].start, extents[i].size);
            std::string pnode = root + "/dev/" + d.parts[i].name;
            MakeBlockNode(pnode, pdev);
            made.emplace_back(d.parts[i].name, pdev);
            MakeFileSystem(pnode, d.parts[i].fs, content(d.parts[i].content), work + "/mnt");
        }
    }
    // An alias gets a node of its own carrying its target's device number; an alias whose target
    // was never made gets no node.
    for (const auto &a : manifest.aliases)
        for (const auto &[name, dev] : made)
            if (name == a.target) MakeBlockNode(root + "/dev/" + a.name, dev);
    // What the partition tool stand-in answers from.
    MkdirP(root + "/run/kest-platform");
    WriteFile(root + "/run/kest-platform/partitions", layout);
}

namespace {

// Mounts from inside the root, so /proc/mounts names the devices by their
// paths on the appliance.
void MountInRoot(const std::string &root, const std::string &src, const std::string &target, const char *type) {
    // The child chroots so the mount source is resolved as a path inside root; the mount still
    // lands in the mount namespace it shares with the parent, so it is seen at root + target.
    pid_t pid = fork();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(1);
        _exit(mount(src.c_str(), target.c_str(), type, 0, nullptr) == 0 ? 0 : 2);
    }
    int status = 0;
    // Retries a waitpid cut short by a signal, so the child's exit status is not lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit 1 (chroot failed) and exit 2 (mount failed) are reported with the same message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("cannot mount " + src + " on " + target);
}

}  // namespace

void BuildVolumes(const Manifest &manifest, const std::string &work, const std::string &root) {
    std::string table;
    for (const auto &v : manifest.volumes) {
        std::string mnt = "/volume" + std::to_string(v.number);
        MkdirP(root + mnt);
        if (v.kind == "tmpfs") {
            // tmpfs takes v.dev only as its source name for mount listings; the size option is in
            // bytes.
            Mount(v.dev, root + mnt, "tmpfs", 0, "size=" + std::to_string(v.size) + ",mode=0755");
        } else {
            std::string image = CreateImage(work + "/images", "volume" + std::to_string(v.number), v.size);
            dev_t dev = AttachLoop(image);
            MakeBlockNode(root + v.dev, dev);
            // Empty content and scratch: no content is copied, and scratch is only used for vfat.
            MakeFileSystem(root + v.dev, "ext4", "", "");
            // Mounting from inside the root records v.dev as the source rather than the host path
            // root + v.dev.
            MountInRoot(root, v.dev, mnt, "ext4");
        }
        // One space-separated line per volume: device, mount point, then status, task, location
        // and container as the manifest gives them.
        table += v.dev + " " + mnt + " " + v.status + " " + v.task + " " + v.location + " " + v.container + "\n";
    }
    MkdirP(root + "/run/keststorage");
    WriteFile(root + "/run/keststorage/volumetab", table);
}

}  // namespace kest::testbed
