/*
 * Opens a path read-only as a stdio stream only when it names a regular file, setting the optional
 * flag and EINVAL otherwise, and reads such a file whole into a string. The descriptor stays
 * non-blocking until fstat confirms the type, and blocking is restored before fdopen.
 */
#include "internal/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kest::core {

FILE *OpenRegular(const char *path, bool *not_regular) {
    if (not_regular) *not_regular = false;
    // Non-blocking, so that opening a FIFO with no writer returns at once.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (not_regular) *not_regular = true;
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "re");
    if (!f) close(fd);
    return f;
}

bool ReadRegular(const char *path, std::string *content, bool *not_regular) {
    struct Closer {
        void operator()(FILE *f) const { fclose(f); }
    };
    // Closed also when appending throws.
    std::unique_ptr<FILE, Closer> f(OpenRegular(path, not_regular));
    if (!f) return false;
    content->clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) content->append(buf, n);
    // A zero return from fread ends the loop on both end-of-file and error; only ferror tells them
    // apart.
    return !ferror(f.get());
}

}  // namespace kest::core
