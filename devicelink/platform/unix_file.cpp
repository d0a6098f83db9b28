// POSIX implementation of the checked file handles (aFile.h).
#include "aFile.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The direction of the last transfer on an update stream ("ab+"): the C library requires a
// positioning call between output and input on the same stream.
enum Direction : uint32_t { kDirectionNone, kDirectionRead, kDirectionWrite };

} // namespace

// Record behind an aFileRef. check holds aFILE_CHECK only from a successful open until close
// clears it, and aVALIDFILE tests it before every use. direction is the last transfer, and it is
// reset to none after each explicit reposition.
struct aFileRecord {
    FILE* stream;
    uint32_t mode;
    uint32_t check;
    uint32_t direction;
};

namespace {

// strnlen stops at aFILE_MAX_PATH + 1, so an overlong path is never scanned further. A path of
// exactly the maximum length passes. An empty path passes here, and aFile_Open rejects it on its
// own.
bool sPathOk(const char* path) {
    return path != nullptr && strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

// Only read and append handles may read.
bool sCanRead(const aFileRecord* file) {
    return file->mode == aFileModeRead || file->mode == aFileModeAppend;
}

// Only write and append handles may write.
bool sCanWrite(const aFileRecord* file) {
    return file->mode == aFileModeWrite || file->mode == aFileModeAppend;
}

// Makes the stream ready for a transfer in the given direction.
void sTurn(aFileRecord* file, Direction direction) {
    // Only append handles use an update stream. Here fseek(0, SEEK_CUR) is the positioning call
    // that does not move the stream. It is skipped for the first transfer and when the direction
    // repeats, so a write followed by a read gets exactly one seek between them.
    if (file->mode == aFileModeAppend && file->direction != kDirectionNone &&
        file->direction != direction)
        (void)std::fseek(file->stream, 0, SEEK_CUR);
    file->direction = direction;
}

} // namespace

bool aVALIDFILE(aFileRef file) { return file != nullptr && file->check == aFILE_CHECK; }

bool aFile_Exists(const char* path) {
    if (!sPathOk(path))
        return false;
    struct stat st;
    return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Maps mode to "rb", "wb" (creates or truncates) or "ab+" (reads anywhere, writes at the end). An
// unknown mode, or an empty or overlong path, returns null before anything is allocated.
aFileRef aFile_Open(const char* path, uint32_t mode) {
    if (!sPathOk(path) || path[0] == '\0')
        return nullptr;
    const char* how = nullptr;
    switch (mode) {
    case aFileModeRead:
        how = "rb";
        break;
    case aFileModeWrite:
        how = "wb";
        break;
    case aFileModeAppend:
        how = "ab+";
        break;
    default:
        return nullptr;
    }
    // calloc leaves check at 0, so the record is not valid until the open succeeds.
    auto* file = static_cast<aFileRecord*>(std::calloc(1, sizeof(aFileRecord)));
    if (!file)
        return nullptr;
    file->stream = std::fopen(path, how);
    if (!file->stream) {
        std::free(file);
        return nullptr;
    }
    // The position starts at the end of the file, so reads on an append handle return aErrEOF
    // until aFile_Seek moves back.
    if (mode == aFileModeAppend)
        (void)std::fseek(file->stream, 0, SEEK_END);
    file->mode = mode;
    file->check = aFILE_CHECK;
    file->direction = kDirectionNone;
    return file;
}

// *ref is cleared before validation, so the caller's pointer is null whatever happens. The record
// is freed even when fclose fails, and that failure is reported as aErrIO.
aErr aFile_Close(aFileRef* ref) {
    if (!ref)
        return aErrParam;
    aFileRecord* file = *ref;
    *ref = nullptr;
    if (!aVALIDFILE(file))
        return aErrParam;
    const int closed = std::fclose(file->stream);
    file->check = 0;
    file->stream = nullptr;
    std::free(file);
    return closed == 0 ? aErrNone : aErrIO;
}

// A short read returns aErrNone with the partial *count. Only zero bytes for a nonzero length is
// an error, and ferror decides between aErrIO and aErrEOF. A length of 0 returns aErrNone.
aErr aFile_Read(aFileRef file, void* buffer, unsigned long length, unsigned long* count) {
    if (count)
        *count = 0;
    if (!aVALIDFILE(file) || !buffer)
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    sTurn(file, kDirectionRead);
    const size_t n = std::fread(buffer, 1, length, file->stream);
    if (count)
        *count = n;
    if (n == 0 && length != 0)
        return std::ferror(file->stream) ? aErrIO : aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFileRef file, const void* data, unsigned long length, unsigned long* count) {
    if (count)
        *count = 0;
    if (!aVALIDFILE(file) || !data)
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    sTurn(file, kDirectionWrite);
    const size_t n = std::fwrite(data, 1, length, file->stream);
    if (count)
        *count = n;
    return (n == 0 && length != 0) ? aErrIO : aErrNone;
}

// Reads at most size - 1 bytes, keeping the newline, and always terminates the buffer. With size 4
// and "abcdef\n", it returns "abc" with aErrOverrun, and the next call continues at "d". With size
// 4 and "abc" at the end of the file, it returns aErrNone. An empty file returns aErrEOF.
aErr aFile_ReadLine(aFileRef file, char* buffer, unsigned long size, unsigned long* length) {
    if (length)
        *length = 0;
    if (buffer && size)
        buffer[0] = '\0';
    if (!aVALIDFILE(file) || !buffer || size == 0)
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    sTurn(file, kDirectionRead);

    unsigned long n = 0;
    bool newline = false;
    while (n + 1 < size) {
        const int c = std::getc(file->stream);
        if (c == EOF)
            break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') {
            newline = true;
            break;
        }
    }
    buffer[n] = '\0';
    if (length)
        *length = n;
    if (std::ferror(file->stream))
        return aErrIO;
    if (newline)
        return aErrNone;
    if (n + 1 == size) {
        // The buffer is full: the line goes on unless the file ends right here.
        const int next = std::getc(file->stream);
        if (next == EOF)
            return std::ferror(file->stream) ? aErrIO : (n ? aErrNone : aErrEOF);
        (void)std::ungetc(next, file->stream);
        return aErrOverrun;
    }
    return n ? aErrNone : aErrEOF;
}

// Any negative result from vfprintf becomes aErrIO. The number of bytes written is not reported.
aErr aFile_Printf(aFileRef file, const char* format, ...) {
    if (!aVALIDFILE(file) || !format)
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    sTurn(file, kDirectionWrite);
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(file->stream, format, args);
    va_end(args);
    return n < 0 ? aErrIO : aErrNone;
}

namespace {

// Measures the file by seeking to the end and back to the saved position. If the seek back fails,
// the stream may be left at the end.
aErr sSize(aFileRecord* file, long* size) {
    const long here = std::ftell(file->stream);
    if (here < 0 || std::fseek(file->stream, 0, SEEK_END) != 0)
        return aErrIO;
    const long end = std::ftell(file->stream);
    if (std::fseek(file->stream, here, SEEK_SET) != 0 || end < 0)
        return aErrIO;
    *size = end;
    return aErrNone;
}

} // namespace

// Origins 0, 1 and 2 count from the start, the current position and the end. Targets outside
// 0..size, or sums that overflow, give aErrRange. For a 100-byte file, (-10, 2) goes to 90 and (1,
// 2) is refused.
aErr aFile_Seek(aFileRef file, long offset, int origin) {
    if (!aVALIDFILE(file) || origin < 0 || origin > 2)
        return aErrParam;
    long size = 0;
    if (sSize(file, &size) != aErrNone)
        return aErrIO;
    long base = 0;
    if (origin == 1) {
        base = std::ftell(file->stream);
        if (base < 0)
            return aErrIO;
    } else if (origin == 2) {
        base = size;
    }
    long target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > size)
        return aErrRange;
    if (std::fseek(file->stream, target, SEEK_SET) != 0)
        return aErrIO;
    file->direction = kDirectionNone;
    return aErrNone;
}

aErr aFile_GetSize(aFileRef file, unsigned long* size) {
    if (size)
        *size = 0;
    if (!aVALIDFILE(file) || !size)
        return aErrParam;
    long end = 0;
    if (sSize(file, &end) != aErrNone)
        return aErrIO;
    // sSize repositioned the stream, which counts as the positioning call between directions.
    file->direction = kDirectionNone;
    *size = static_cast<unsigned long>(end);
    return aErrNone;
}

aErr aFile_GetPosition(aFileRef file, long* position) {
    if (position)
        *position = 0;
    if (!aVALIDFILE(file) || !position)
        return aErrParam;
    const long here = std::ftell(file->stream);
    if (here < 0)
        return aErrIO;
    *position = here;
    return aErrNone;
}

// Only writable handles qualify, and a failed flush or setvbuf is reported as aErrMode.
aErr aFile_SetUnbuffered(aFileRef file) {
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    // Whatever is buffered goes out first so that switching loses nothing.
    if (std::fflush(file->stream) != 0 || std::setvbuf(file->stream, nullptr, _IONBF, 0) != 0)
        return aErrMode;
    return aErrNone;
}

// A null path gives aErrParam and an overlong one gives aErrFileNameLength. unlink's errno is
// mapped: missing gives aErrNotFound, access or read-only gives aErrPermission, and anything else
// gives aErrIO.
aErr aFile_Delete(const char* path) {
    if (!path)
        return aErrParam;
    if (!sPathOk(path))
        return aErrFileNameLength;
    if (::unlink(path) == 0)
        return aErrNone;
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
        return aErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return aErrPermission;
    default:
        return aErrIO;
    }
}
