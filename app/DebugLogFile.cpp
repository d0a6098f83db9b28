/*
 * Holds the log in a memory stream from construction until Direct picks a destination, then writes
 * the held text there first and points Log at that stream. _flushHeld does the hand-over and
 * closes the memory stream, so later calls write nothing more. The destructor points Log back at
 * standard error before closing any stream, so no later log line goes to a closed FILE.
 */
#include "DebugLogFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"

DebugLogFile::DebugLogFile() {
    memory_ = open_memstream(&held_, &heldSize_);
    Log::SetOutput(memory_ != nullptr ? memory_ : stderr);
}

DebugLogFile::~DebugLogFile() {
    Log::SetOutput(stderr);
    if (memory_ != nullptr)
        fclose(memory_);
    free(held_);
    if (file_ != nullptr)
        fclose(file_);
}

void DebugLogFile::_flushHeld(FILE* to) {
    if (memory_ == nullptr)
        return;
    // open_memstream updates held_ and heldSize_ only on fflush or fclose, so the flush must come
    // before the size is read.
    fflush(memory_);
    if (heldSize_ > 0)
        fwrite(held_, 1, heldSize_, to);
    fflush(to);
    fclose(memory_);
    memory_ = nullptr;
}

bool DebugLogFile::Direct(const char* path, std::string* why) {
    if (path == nullptr) {
        _flushHeld(stderr);
        Log::SetOutput(stderr);
        return true;
    }
    // Without waiting: a FIFO nobody reads fails at once (ENXIO) instead of blocking the run.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    int error = errno;
    if (fd >= 0 && (fstat(fd, &st) != 0 ||
                    !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))) {
        close(fd);
        error = EINVAL;
    } else if (fd >= 0) {
        (void)fcntl(fd, F_SETFL, O_APPEND);
        file_ = fdopen(fd, "a");
        error = errno;
        if (file_ == nullptr)
            close(fd);
    }
    if (file_ == nullptr) {
        *why = error == ENXIO ? "it is a FIFO that nobody reads" : strerror(error);
        _flushHeld(stderr);
        Log::SetOutput(stderr);
        return false;
    }
    // Whole lines reach the file as they are logged, so a run that is killed leaves them.
    setvbuf(file_, nullptr, _IOLBF, 0);
    _flushHeld(file_);
    Log::SetOutput(file_);
    return true;
}
