#include "StoreIO.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The last ".tmp-" in the name, not at its start; null when there is none.
const char* lastTemporaryMark(const char* name) {
    const char* mark = name ? strstr(name, ".tmp-") : nullptr;
    if (mark == nullptr || mark == name)
        return nullptr;
    while (const char* later = strstr(mark + 1, ".tmp-"))
        mark = later;
    return mark;
}

// "PID-N" and nothing after it, both decimal digits only, PID a positive process id.
bool parseWriterAndCount(const char* p, long* writer) {
    char* end = nullptr;
    errno = 0;
    *writer = strtol(p, &end, 10);
    if (end == p || !isDigit(*p) || *end != '-' || errno == ERANGE || *writer <= 0 ||
        *writer > 0x7FFFFFFF)
        return false;
    p = end + 1;
    if (!isDigit(*p))
        return false;
    while (isDigit(*p))
        ++p;
    return *p == 0;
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

bool SyncAndRename(const char* temporary, const char* target) {
    if (temporary == nullptr || target == nullptr || !SyncFileToDisk(temporary) ||
        rename(temporary, target) != 0)
        return false;
    const char* slash = strrchr(target, '/');
    const std::string folder =
        slash ? std::string(target, slash == target ? 1 : slash - target) : std::string(".");
    (void)SyncFolderToDisk(folder.c_str()); // the new file is in place either way
    return true;
}

bool IsStaleTemporary(const char* name, int* pid) {
    *pid = 0;
    const char* mark = lastTemporaryMark(name);
    long writer = 0;
    if (mark == nullptr || !parseWriterAndCount(mark + 5, &writer))
        return false;
    *pid = static_cast<int>(writer);
    // A process that runs, even one we may not signal, may still be writing it.
    return kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH;
}
