// Shared by the fuzz targets: the input written where a parser reads it,
// and the log kept quiet (millions of runs would fill the testbed's log).
#pragma once

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace kest::fuzz {

inline const int kQuietLog = setlogmask(LOG_MASK(LOG_EMERG));

inline void WriteScratch(const std::string &path, const std::string &content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) __builtin_trap();  // the harness itself is broken
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) __builtin_trap();
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace kest::fuzz
