/*
 * Keeps the attribute map in memory and moves it to and from its text file. Load merges the parsed
 * lines into the map and records whether Save may later replace that path. Save writes the map to
 * a uniquely named temporary file and swaps it in. The setters and typed getters change the map
 * and the dirty flag that Save checks before stamping UPDATED_TIME.
 */
#include "KeyValueStore.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "Log.h"
#include "StoreIO.h"
#include "aFile.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

constexpr unsigned long kLineSize = 2048;

bool _blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string _trimmed(const char* begin, const char* end) {
    while (begin < end && _blank(*begin))
        ++begin;
    while (end > begin && _blank(end[-1]))
        --end;
    return std::string(begin, end);
}

// A name beside the file that no other writer in this or another process picks.
std::string _temporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    // The process id separates processes and the counter separates saves within one: the first
    // save of process 4242 to .settings uses ".settings.tmp-4242-1".
    return path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

} // namespace

KeyValueStore::KeyValueStore(const char* path) {
    if (path != nullptr)
        (void)Load(path);
}

KeyValueStore::~KeyValueStore() { _entries.clear(); }

std::string KeyValueStore::TimeStamp() {
    time_t now = time(nullptr);
    char text[64] = {};
    if (ctime_r(&now, text) == nullptr)
        return "";
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
    return text;
}

void KeyValueStore::_parseLine(const char* line) {
    const size_t length = strlen(line);
    // Comments and lines shorter than three characters are skipped, so "a=" is dropped while "a=b"
    // is kept.
    if (length < 3 || line[0] == '#')
        return;
    const char* end = line + length;
    // The first "=" splits the line, so "url=a=b" stores "a=b" under "url". Both sides are
    // trimmed, and a later duplicate key replaces the earlier one.
    const char* eq = strchr(line, '=');
    // A line without "=" or with an empty key carries nothing we could look up: skipped.
    if (eq == nullptr)
        return;
    std::string key = _trimmed(line, eq);
    if (key.empty())
        return;
    _entries[key] = _trimmed(eq + 1, end);
}

aErr KeyValueStore::Load(const char* path) {
    if (path == nullptr)
        return aErrParam;
    const PathKind kind = StorePathKind(path);
    // A missing file is created at once with CREATED_TIME, and Save's dirty stamp adds
    // UPDATED_TIME; aErrParam is returned even when that file was written.
    if (kind == PathKind::MISSING) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path, ENOENT);
        Add(KEY_CREATED_TIME, TimeStamp());
        (void)Save(path);
        return aErrParam;
    }
    // Anything else that cannot be read whole is kept as it is: never waited on (a FIFO), never
    // replaced by a file that lacks its keys.
    if (kind != PathKind::REGULAR_FILE) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - attributes file is not a file: '%s'\n",
                 path);
        _refuseToReplace(path);
        return aErrRead;
    }
    auto file = aFile_Open(path, aFileModeRead);
    if (file == nullptr) {
        const int why = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path, why);
        _refuseToReplace(path);
        return why == EACCES ? aErrPermission : aErrRead;
    }
    // The refusal is lifted only once the file opens. The map is merged into, not cleared, so keys
    // set before Load survive unless the file names them too.
    _path = path;
    _dirty = false;
    _unreadable.clear();
    char line[kLineSize];
    unsigned long length = 0;
    aErr e;
    // Reading stops at the first code other than aErrNone. Only aErrEOF means every line was
    // parsed, and then the close code becomes the result.
    while ((e = aFile_ReadLine(file, line, sizeof(line), &length)) == aErrNone)
        _parseLine(line);
    aErr closed = aFile_Close(&file);
    if (e != aErrEOF) {
        // A line longer than the reader takes, or a read error: the rest is not known.
        Log::log(DEBUG_Attributes, "Attibutes: Error (%d) reading attributes file: '%s'\n",
                 static_cast<int>(e), path);
        _refuseToReplace(path);
        return e;
    }
    return closed;
}

void KeyValueStore::_refuseToReplace(const char* path) {
    _path = path;
    _unreadable = path;
}

bool KeyValueStore::Save(const char* path) {
    if (path != nullptr) {
        _path = path;
    } else if (_path.empty()) {
        _path = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 _path.c_str());
    }
    // Only the path that Load could not read is refused; the same map can still be saved to
    // another path.
    if (!_unreadable.empty() && _path == _unreadable) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - will not replace attributes file it could not read: '%s'\n",
                 _path.c_str());
        return false;
    }
    // The stamp goes in before writing, so the file holds it. A failed save leaves the store
    // dirty, so the next attempt stamps again.
    if (_dirty)
        Add(KEY_UPDATED_TIME, TimeStamp());

    const std::string temporary = _temporaryName(_path);
    auto file = aFile_Open(temporary.c_str(), aFileModeWrite);
    if (file == nullptr) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 _path.c_str(), errno);
        return false;
    }
    aErr e = aErrNone;
    for (const auto& [key, value] : _entries) {
        e = aFile_Printf(file, "%s=%s\n", key.c_str(), value.c_str());
        if (e != aErrNone)
            break;
    }
    // Closing flushes: a full disk shows here.
    aErr closed = aFile_Close(&file);
    if (e == aErrNone)
        e = closed;
    // The old file is replaced only after every line was written and the temporary file closed
    // without error; on any failure the temporary file is deleted.
    if (e == aErrNone && !SyncAndRename(temporary.c_str(), _path.c_str()))
        e = aErrWrite;
    if (e != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error (%d) writing attributes file: '%s' (%d)\n",
                 static_cast<int>(e), _path.c_str(), errno);
        (void)aFile_Delete(temporary.c_str());
        return false;
    }
    _dirty = false;
    return true;
}

const char* KeyValueStore::operator[](const char* key) const {
    if (key == nullptr)
        return nullptr;
    auto it = _entries.find(key);
    return it == _entries.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
    if (const char* value = (*this)[key])
        return value;
    return defaultValue ? defaultValue : "";
}

const char* KeyValueStore::_typed(const char* key) {
    if (key == nullptr)
        return nullptr;
    // operator[] on the map inserts an empty value for a missing key. This does not mark the store
    // dirty, yet the next Save writes the key.
    const std::string& value = _entries[key];
    return value.empty() ? nullptr : value.c_str();
}

int KeyValueStore::GetInt(const char* key, int defaultValue) {
    const char* value = _typed(key);
    // A present value that is not a number does not give the default: "abc" gives 0, and GetBOOL
    // reads "yes" as false.
    return value ? atoi(value) : defaultValue;
}

unsigned KeyValueStore::GetHex(const char* key, unsigned defaultValue) {
    const char* value = _typed(key);
    // Base 16 accepts the 0x prefix that AddHex writes, so 255 stored as "0x000000FF" reads back
    // as 255.
    return value ? static_cast<unsigned>(strtol(value, nullptr, 16)) : defaultValue;
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
    const char* value = _typed(key);
    return value ? atoi(value) != 0 : defaultValue;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
    const char* value = _typed(key);
    return value ? atof(value) : defaultValue;
}

bool KeyValueStore::Add(const char* key, const char* value) {
    if (key == nullptr)
        return false;
    std::string& current = _entries[key];
    const char* text = value ? value : "";
    // Writing the same value again leaves the store clean, so a Save after it does not restamp
    // UPDATED_TIME; a null value is stored as empty text.
    if (current != text) {
        _dirty = true;
        current = text;
    }
    return true;
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
    return Add(key, value.c_str());
}

bool KeyValueStore::Add(const char* key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
    char text[512];
    // "%f" keeps six decimals, so 1.5 is stored as "1.500000".
    snprintf(text, sizeof(text), "%f", value);
    return Add(key, text);
}

bool KeyValueStore::AddHex(const char* key, unsigned value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return Add(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other._entries)
        _entries[key] = value;
    if (!other._entries.empty())
        _dirty = true;
    return true;
}

void KeyValueStore::Clear() {
    _entries.clear();
    _dirty = true;
}
