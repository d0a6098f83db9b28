#include "ModuleHistory.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "StoreIO.h"
#include "path.h"

using nlohmann::json;

namespace {

// Room for one record past the bound: the reader takes this much more than MAX_BYTES.
constexpr uint64_t kRecordRoom = 128u << 10;
constexpr size_t kProblemsListed = 20;
constexpr int kOpenAttempts = 8;

// The field names of a record's line. Stable: stored histories and scripts read them.
const char* const kTime = "time";
const char* const kUser = "user";
const char* const kHost = "host";
const char* const kCommand = "command";
const char* const kEvent = "event";
const char* const kBuildBefore = "buildBefore";
const char* const kBuildAfter = "buildAfter";
const char* const kTransport = "transport";
const char* const kResult = "result";
const char* const kError = "error";
const char* const kSeconds = "seconds";
const char* const kNote = "note";

std::string _cut(const std::string& text) {
    return text.size() > ModuleHistory::MAX_TEXT ? text.substr(0, ModuleHistory::MAX_TEXT) : text;
}

std::string _why(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

// A descriptor on the regular file at path, opened with flags (never following a link, never
// waiting on a FIFO); -1 with the reason in *why otherwise.
int _openRegular(const std::string& path, int flags, std::string* why) {
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP)
            *why = "it is a symbolic link, not a file";
        else if (e == EISDIR)
            *why = "it is a folder, not a file";
        else if (e == ENXIO)
            *why = "it is a FIFO, not a file";
        else
            *why = _why("cannot open it", e);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISFIFO(st.st_mode)  ? "it is a FIFO, not a file"
               : S_ISDIR(st.st_mode) ? "it is a folder, not a file"
                                     : "it is not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

bool _readAt(int fd, uint64_t offset, size_t length, std::string* out) {
    out->assign(length, '\0');
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            pread(fd, &(*out)[done], length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out->resize(done);
    return done == length;
}

bool _writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Lines in a file of that size (a last line without its end counts too); false when the file
// is at its bound already (then it is not read).
bool _full(int fd, uint64_t size) {
    if (size >= ModuleHistory::MAX_BYTES)
        return true;
    std::string bytes;
    (void)_readAt(fd, 0, static_cast<size_t>(size), &bytes);
    size_t lines = 0;
    for (char c : bytes)
        lines += c == '\n';
    return lines >= ModuleHistory::MAX_RECORDS;
}

// Takes the lock on an open history and makes sure the path still names that file (another
// program may have rotated it while this one waited): false means open it again.
bool _lockCurrent(int fd, const std::string& path) {
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    struct stat held {
    }, named{};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool _text(const json& object, const char* key, std::string* field, std::string* why) {
    auto it = object.find(key);
    if (it == object.end())
        return true;
    if (!it->is_string()) {
        *why = std::string("its field \"") + key + "\" is not a text";
        return false;
    }
    *field = it->get<std::string>();
    return true;
}

bool _build(const json& object, const char* key, uint32_t* field, std::string* why) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) {
        *why = std::string("its field \"") + key + "\" is not a build number";
        return false;
    }
    *field = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

void _problem(HistoryReading* reading, size_t* count, const std::string& text) {
    if (++*count <= kProblemsListed)
        reading->problems.push_back(text);
}

// Reads the tail of one history file into *reading (records oldest first); a missing file adds
// nothing.
void _readFile(const std::string& path, HistoryReading* reading) {
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0 && errno == ENOENT)
        return; // no history yet
    std::string why;
    const int fd = _openRegular(path, O_RDONLY, &why);
    if (fd < 0) {
        reading->problems.push_back(path + " cannot be read: " + why + "; it is kept as it is");
        return;
    }
    struct stat st {};
    (void)fstat(fd, &st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t limit = ModuleHistory::MAX_BYTES + kRecordRoom;
    const uint64_t origin = size > limit ? size - limit : 0;
    std::string bytes, before;
    const bool read = _readAt(fd, origin, static_cast<size_t>(size - origin), &bytes);
    // The bytes start a line when they start the file or follow a line end.
    const bool whole = origin == 0 || (_readAt(fd, origin - 1, 1, &before) && before == "\n");
    close(fd);
    if (!read)
        reading->problems.push_back(path + ": " + _why("reading stopped early", errno));
    if (origin > 0)
        reading->problems.push_back(path + " holds " + std::to_string(size) +
                                    " bytes, more than a history keeps: only its last " +
                                    std::to_string(size - origin) + " bytes were read");
    HistoryReading found = ModuleHistory::Parse(bytes.data(), bytes.size(), whole, origin);
    for (std::string& p : found.problems)
        reading->problems.push_back(path + ": " + p);
    reading->records.insert(reading->records.end(), found.records.begin(), found.records.end());
}

// The fields of a record's line in the order a reader checks them: a text or a build number.
struct Field {
    const char* key;
    std::string HistoryRecord::*text;
    uint32_t HistoryRecord::*build;
};

const Field kFields[] = {
    {kTime, &HistoryRecord::time, nullptr},
    {kUser, &HistoryRecord::user, nullptr},
    {kHost, &HistoryRecord::host, nullptr},
    {kCommand, &HistoryRecord::command, nullptr},
    {kEvent, &HistoryRecord::event, nullptr},
    {kBuildBefore, nullptr, &HistoryRecord::buildBefore},
    {kBuildAfter, nullptr, &HistoryRecord::buildAfter},
    {kTransport, &HistoryRecord::transport, nullptr},
    {kResult, &HistoryRecord::result, nullptr},
    {kError, &HistoryRecord::error, nullptr},
    {kNote, &HistoryRecord::note, nullptr},
};

// Every text and build field of the line; false, with the first that is wrong, otherwise.
bool readFields(const json& line, HistoryRecord* record, std::string* why) {
    for (const Field& f : kFields) {
        const bool read = f.text != nullptr ? _text(line, f.key, &(record->*f.text), why)
                                            : _build(line, f.key, &(record->*f.build), why);
        if (!read)
            return false;
    }
    return true;
}

bool readSeconds(const json& line, double* seconds, std::string* why) {
    auto it = line.find(kSeconds);
    if (it == line.end() || it->is_null())
        return true;
    if (!it->is_number() || it->get<double>() < 0) {
        *why = "its field \"seconds\" is not a duration";
        return false;
    }
    *seconds = it->get<double>();
    return true;
}

enum class Appended { WRITTEN, AGAIN, FAILED };

// A full history becomes the rotated one; false (logged) when the rename fails: it is kept
// growing rather than losing a record, the rotated name not being ours to take.
bool rotate(const std::string& folder, const std::string& path) {
    const std::string rotated = BuildPath(folder.c_str(), ModuleHistory::ROTATED_NAME, nullptr);
    if (rename(path.c_str(), rotated.c_str()) == 0) {
        (void)SyncFolderToDisk(folder.c_str());
        return true;
    }
    Log::log(DEBUG_History, "History: cannot rotate %s to %s (%d)\n", path.c_str(), rotated.c_str(),
             errno);
    return false;
}

// Writes the line at the end of the locked file of `size` bytes and flushes it; a partial
// write is cut off again. False, with the reason, when the disk refused the bytes.
bool writeRecord(int fd, uint64_t size, const std::string& line, const std::string& path,
                 std::string* reason) {
    // A record cut by a killed program stays a line of its own.
    std::string last;
    const bool unended = size > 0 && _readAt(fd, size - 1, 1, &last) && last != "\n";
    const bool written = _writeAll(fd, unended ? "\n" + line : line);
    const int error = errno;
    if (written) {
        if (fdatasync(fd) != 0)
            Log::log(DEBUG_History, "History: cannot flush %s to the disk (%d)\n", path.c_str(),
                     errno);
        return true;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        Log::log(DEBUG_History, "History: cannot undo a partial record in %s (%d)\n", path.c_str(),
                 errno);
    *reason = _why("writing failed", error);
    return false;
}

// One attempt: open and lock the current file, rotate it when full (then AGAIN, on the new
// file), else append the line.
Appended appendOnce(const std::string& folder, const std::string& path, const std::string& line,
                    std::string* reason) {
    const int fd = _openRegular(path, O_RDWR | O_APPEND | O_CREAT, reason);
    if (fd < 0)
        return Appended::FAILED;
    if (!_lockCurrent(fd, path)) {
        close(fd); // rotated meanwhile: the next attempt opens the new file
        *reason = "it changed while waiting for it";
        return Appended::AGAIN;
    }
    struct stat st {};
    (void)fstat(fd, &st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > 0 && _full(fd, size) && rotate(folder, path)) {
        close(fd);
        return Appended::AGAIN;
    }
    const bool written = writeRecord(fd, size, line, path, reason);
    if (size == 0)
        (void)SyncFolderToDisk(folder.c_str());
    close(fd);
    return written ? Appended::WRITTEN : Appended::FAILED;
}

} // namespace

bool HistoryRecord::operator==(const HistoryRecord& o) const {
    return time == o.time && user == o.user && host == o.host && command == o.command &&
           event == o.event && buildBefore == o.buildBefore && buildAfter == o.buildAfter &&
           transport == o.transport && result == o.result && error == o.error &&
           seconds == o.seconds && note == o.note;
}

std::string HistoryTimeNow() {
    const time_t now = time(nullptr);
    struct tm utc {};
    char text[32] = "";
    if (gmtime_r(&now, &utc) != nullptr)
        (void)strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

ModuleHistory::ModuleHistory(std::string folder) : _folder(std::move(folder)) {}

std::string ModuleHistory::Path() const { return BuildPath(_folder.c_str(), FILE_NAME, nullptr); }

std::string ModuleHistory::Encode(const HistoryRecord& r) {
    json line = json::object();
    line[kTime] = r.time;
    line[kUser] = _cut(r.user);
    line[kHost] = _cut(r.host);
    line[kCommand] = _cut(r.command);
    line[kEvent] = r.event;
    line[kBuildBefore] = r.buildBefore;
    line[kBuildAfter] = r.buildAfter;
    line[kTransport] = _cut(r.transport);
    line[kResult] = r.result;
    line[kError] = _cut(r.error);
    // Milliseconds are all a duration needs; a number that is not finite has no JSON form.
    line[kSeconds] =
        r.seconds >= 0 && r.seconds < 1e9 ? double(int64_t(r.seconds * 1000)) / 1000 : 0.0;
    if (!r.note.empty())
        line[kNote] = _cut(r.note);
    // One line: the library escapes every control character (line ends included).
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ModuleHistory::Decode(const std::string& text, HistoryRecord* record, std::string* why) {
    // A record is flat: deeper values are dropped while parsing, so nothing deep is ever built.
    const json::parser_callback_t flat = [](int depth, json::parse_event_t, json&) {
        return depth <= 2;
    };
    const json line = json::parse(text, flat, false);
    if (line.is_discarded() || !line.is_object()) {
        *why = "not a record";
        return false;
    }
    HistoryRecord r;
    if (!readFields(line, &r, why) || !readSeconds(line, &r.seconds, why))
        return false;
    if (r.time.empty() || r.event.empty() || r.result.empty()) {
        *why = "it lacks its time, event or result";
        return false;
    }
    *record = std::move(r);
    return true;
}

HistoryReading ModuleHistory::Parse(const char* bytes, size_t size, bool whole, uint64_t origin) {
    HistoryReading reading;
    size_t problems = 0;
    size_t at = 0;
    if (!whole) {
        // The first line began before the bytes read: not a record to judge.
        const char* end = static_cast<const char*>(memchr(bytes, '\n', size));
        at = end ? static_cast<size_t>(end - bytes) + 1 : size;
    }
    for (size_t number = 1; at < size; ++number) {
        const char* end = static_cast<const char*>(memchr(bytes + at, '\n', size - at));
        const size_t length = end ? static_cast<size_t>(end - (bytes + at)) : size - at;
        const std::string line(bytes + at, length);
        const std::string where = origin == 0 ? "line " + std::to_string(number)
                                              : "the line at byte " + std::to_string(origin + at);
        at += length + (end ? 1 : 0);
        if (line.empty())
            continue;
        HistoryRecord record;
        std::string why;
        if (Decode(line, &record, &why)) {
            reading.records.push_back(std::move(record));
        } else if (end == nullptr) {
            _problem(&reading, &problems,
                     where + " is an unfinished record (a run stopped while writing it)");
        } else {
            _problem(&reading, &problems, where + " is damaged (" + why + ")");
        }
    }
    if (problems > kProblemsListed)
        reading.problems.push_back("and " + std::to_string(problems - kProblemsListed) +
                                   " more damaged lines");
    return reading;
}

bool ModuleHistory::Append(const HistoryRecord& record, std::string* why) const {
    std::string reason;
    const std::string path = Path();
    const std::string line = Encode(record) + "\n";
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const Appended appended = appendOnce(_folder, path, line, &reason);
        if (appended == Appended::WRITTEN)
            return true;
        if (appended == Appended::FAILED)
            break;
    }
    Log::log(DEBUG_History, "History: nothing written to %s: %s\n", path.c_str(), reason.c_str());
    if (why != nullptr)
        *why = reason;
    return false;
}

HistoryReading ModuleHistory::Read() const {
    HistoryReading reading;
    HistoryReading older;
    _readFile(BuildPath(_folder.c_str(), ROTATED_NAME, nullptr), &older);
    _readFile(Path(), &reading);
    // Newest first: the current file from its end, then the rotated one from its end.
    std::vector<HistoryRecord> records(reading.records.rbegin(), reading.records.rend());
    records.insert(records.end(), older.records.rbegin(), older.records.rend());
    reading.records = std::move(records);
    reading.problems.insert(reading.problems.end(), older.problems.begin(), older.problems.end());
    return reading;
}
