#include "StoreIO.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// fsync on a descriptor opened without blocking (a FIFO in the way never holds us up).
bool _sync(const char* path, int flags) {
    if (path == nullptr)
        return false;
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    close(fd);
    return rc == 0;
}

} // namespace

PathKind StorePathKind(const char* path) {
    struct stat st {};
    if (path == nullptr)
        return PathKind::MISSING;
    if (stat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::MISSING : PathKind::OTHER;
    return S_ISREG(st.st_mode) ? PathKind::REGULAR_FILE : PathKind::OTHER;
}

bool SyncFileToDisk(const char* path) { return _sync(path, O_RDONLY); }

bool SyncFolderToDisk(const char* path) { return _sync(path, O_RDONLY | O_DIRECTORY); }
