/*
 * Keeps a folder-based store of devices: a base folder holds one folder per device, named by
 * serial as eight hex digits, and each device folder holds build files named like "1234.bird" plus
 * a key-value attributes file. UpdaterStore creates the base and device folders and finds a device
 * by listing the base folder through aDirectory_List callbacks that compare each entry's own name.
 * Each match or listed entry becomes an UpdaterStoreItem, which loads its attributes when built
 * and writes files through a hidden temporary handed to SyncAndRename. The store helpers turn
 * build numbers into file names and back, and record the latest download or transfer in
 * attributes. Two flock locks guard the store: one waits on a folder, the other tries a per-serial
 * lock file once without waiting.
 */
#include "UpdaterStore.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include "Log.h"
#include "StoreIO.h"
#include "aDirectory.h"
#include "aFile.h"
#include "path.h"

namespace {

// Permission bits for every folder _ensure creates: rwx for the owner, r-x for everyone else.
constexpr unsigned kDirectoryMode = 0755;

// Formats a serial as eight zero-padded upper-case hex digits, e.g. 255 gives "000000FF"; device
// folders are created and searched under this name, so both paths must go through here.
std::string _serialName(unsigned serial) {
    char name[16];
    snprintf(name, sizeof(name), "%08X", serial);
    return name;
}

// The entry's own name: what follows the last "/" of its full path.
std::string _ownName(const char* fullPath) {
    const char* slash = strrchr(fullPath, '/');
    return slash ? slash + 1 : fullPath;
}

// An existing directory is accepted as is, a plain file at the path throws, and a failed create
// throws with the numeric error code.
void _ensure(const std::string& path) {
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str()))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    aErr e = aDirectory_Ensure(path.c_str(), kDirectoryMode);
    if (e != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(static_cast<unsigned>(e)));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Callback for one folder listing, with reference pointing at the result_t being filled; it
// returns true to pass over an entry and false on the first match, and fills *item only when the
// caller gave one.
bool _find_item(const aDirectoryListData* entry, void* reference) {
    auto* result = static_cast<result_t*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size),
             result->search.c_str());
    // Matched by the entry's own name: a store under a folder whose path happens to contain
    // the digits must not match every entry.
    const std::string name = _ownName(entry->path);
    if (name == "." || name == ".." || name != result->search)
        return true;
    result->found = true;
    if (result->item != nullptr) {
        const std::string full = entry->path;
        // Drops the name and its separating slash, e.g. "/s/000000FF" with name "000000FF" leaves
        // parent "/s".
        const std::string parent = full.substr(0, full.size() - name.size() - 1);
        *result->item =
            UpdaterStoreItem(parent.c_str(), name.c_str(),
                             entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return false;
}

// The listing's own error is dropped, so a folder that cannot be read reports not found.
void _find_in(const std::string& folder, result_t* result) {
    (void)aDirectory_List(folder.c_str(), _find_item, result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result->found ? "Found" : "Not Found", result->search.c_str());
}

// Context for _find_items: the folder being listed, which each item takes as its parent, and the
// vector that results are appended to.
struct Listing {
    std::string folder;
    std::vector<UpdaterStoreItem>* items;
};

bool _find_items(const aDirectoryListData* entry, void* reference) {
    auto* listing = static_cast<Listing*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size));
    const std::string name = _ownName(entry->path);
    // Skips every name starting with ".", which covers ".", ".." and the temporaries WriteFile
    // leaves while writing.
    if (name.empty() || name[0] == '.')
        return true;
    listing->items->emplace_back(listing->folder.c_str(), name.c_str(),
                                 entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

std::string _temporaryName(const std::string& folder, const char* fileName) {
    // The atomic increment gives each call a distinct number across threads, and the pid keeps
    // processes apart; e.g. "1234.bird" from pid 42 on the third call gives ".1234.bird.tmp-42-3".
    static std::atomic<unsigned> counter{0};
    // A leading "." keeps a half-written file out of every build listing.
    return BuildPath(folder.c_str(),
                     ("." + std::string(fileName) + ".tmp-" + std::to_string(getpid()) + "-" +
                      std::to_string(++counter))
                         .c_str(),
                     nullptr);
}

// A name of an entry in the folder itself: not empty, no "/", not "." or "..".
bool isPlainName(const char* name) {
    return name != nullptr && name[0] != 0 && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Creates the file and writes all the bytes: aErrNotFound when it cannot be created, aErrWrite
// for a short write, aErrIO when closing fails, else the write's error. A file that was made
// but not written whole is removed again.
aErr writeWhole(const std::string& path, const unsigned char* data, unsigned long length) {
    auto file = aFile_Open(path.c_str(), aFileModeWrite);
    if (file == nullptr)
        return aErrNotFound;
    unsigned long written = 0;
    aErr e = aFile_Write(file, data, length, &written);
    if (e == aErrNone && written != length)
        e = aErrWrite;
    const aErr closed = aFile_Close(&file);
    // A write error is reported ahead of a close error, and the file is closed either way.
    if (e == aErrNone && closed != aErrNone)
        e = aErrIO;
    if (e != aErrNone)
        (void)aFile_Delete(path.c_str());
    return e;
}

} // namespace

namespace store {

namespace {

const char* const kBirdSuffix = ".bird";

struct LatestKeys {
    const char* file;
    const char* date;
};

LatestKeys keysOf(Latest kind) {
    // Any kind other than DOWNLOAD uses the transfer keys.
    return kind == Latest::DOWNLOAD ? LatestKeys{"LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE"}
                                    : LatestKeys{"LATEST_TRANSFER", "LAST_TRANSFER_DATE"};
}

} // namespace

// E.g. build 1234 gives "1234.bird".
std::string birdFileName(uint32_t build) { return std::to_string(build) + kBirdSuffix; }

std::string buildText(const std::string& fileName) {
    // Cuts at the first ".bird"; without the suffix, find returns npos and the whole name is kept,
    // e.g. "1234.bird" gives "1234".
    return fileName.substr(0, fileName.find(kBirdSuffix));
}

bool parseBuild(const std::string& text, uint32_t* build) {
    const char* start = text.c_str();
    char* end = nullptr;
    // errno is cleared first so an ERANGE left by an earlier call is not taken for an overflow
    // here.
    errno = 0;
    const unsigned long long value = strtoull(start, &end, 10);
    // Only text with no leading number or an out-of-range value is rejected; trailing text is
    // ignored, so "1234.bird" parses as 1234.
    if (end == start || errno == ERANGE)
        return false;
    *build = static_cast<uint32_t>(value);
    return true;
}

void recordLatest(KeyValueStore& attributes, Latest kind, const std::string& fileName) {
    const LatestKeys keys = keysOf(kind);
    attributes.Add(keys.file, fileName);
    attributes.Add(keys.date, KeyValueStore::TimeStamp());
}

const char* latestFile(const KeyValueStore& attributes, Latest kind) {
    return attributes[keysOf(kind).file];
}

uint32_t latestBuild(const KeyValueStore& attributes, Latest kind) {
    const char* file = latestFile(attributes, kind);
    uint32_t build = 0;
    // A missing key and an unparsable name both give 0, so 0 stands for no recorded build.
    if (file == nullptr || !parseBuild(file, &build))
        return 0;
    return build;
}

} // namespace store

UpdaterStoreItem::UpdaterStoreItem() : _kind(STORE_ITEM_NOT_SET) {}

// Null parent or name become empty strings. Attributes load from the key-value file inside the
// item's own path; the load result is ignored, so an item is still built when that file is absent.
UpdaterStoreItem::UpdaterStoreItem(const char* parent, const char* name, store_item_t kind)
    : _parent(parent ? parent : ""), _name(name ? name : ""), _kind(kind) {
    (void)attributes.Load(
        BuildPath(_parent.c_str(), _name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr)
            .c_str());
}

std::string UpdaterStoreItem::Path() const {
    return BuildPath(_parent.c_str(), _name.c_str(), nullptr);
}

aErr UpdaterStoreItem::WriteFile(const char* fileName, const unsigned char* data,
                                 unsigned long length) {
    // A null buffer is refused before any file is made, and a name with a slash or a dot entry is
    // refused so the write lands directly in this item's folder.
    if (data == nullptr)
        return aErrNotFound;
    if (!isPlainName(fileName))
        return aErrParam;
    const std::string folder = Path();
    const std::string target = BuildPath(folder.c_str(), fileName, nullptr);
    const std::string temporary = _temporaryName(folder, fileName);
    // The bytes go to a hidden temporary first, and the target name is reached only through
    // SyncAndRename once the temporary holds all of them; writeWhole already removes a temporary
    // it failed to fill.
    const aErr e = writeWhole(temporary, data, length);
    if (e != aErrNone)
        return e;
    if (SyncAndRename(temporary.c_str(), target.c_str()))
        return aErrNone;
    (void)aFile_Delete(temporary.c_str());
    return aErrWrite;
}

unsigned UpdaterStoreItem::RemoveStaleTemporaries() {
    // Paths are gathered during the listing and deleted only afterwards, so the folder is not
    // changed while it is still being listed; the lambda captures nothing so it can serve as a
    // plain callback.
    std::vector<std::string> stale;
    (void)aDirectory_List(
        Path().c_str(),
        [](const aDirectoryListData* entry, void* reference) {
            const std::string name = _ownName(entry->path);
            int pid = 0;
            if (!entry->isDirectory && IsStaleTemporary(name.c_str(), &pid))
                static_cast<std::vector<std::string>*>(reference)->push_back(entry->path);
            return true;
        },
        &stale);
    unsigned removed = 0;
    for (const std::string& path : stale) {
        Log::log(DEBUG_Updater, "UpdaterStore: removing stale temporary file [%s].\n",
                 path.c_str());
        // Counts only the deletions that succeed.
        removed += aFile_Delete(path.c_str()) == aErrNone;
    }
    return removed;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) {
    const std::string path = BuildPath(Path().c_str(), fileName ? fileName : "", nullptr);
    // The file is checked before a BirdFile is built from it; a missing or invalid file throws
    // with its path.
    if (!BirdFile::VerifyFile(path.c_str()))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path.c_str());
}

bool UpdaterStoreItem::FileExists(const char* fileName) {
    // Searches this item's own folder with no item to fill, so only the found flag is used.
    result_t result;
    result.search = fileName ? fileName : "";
    _find_in(Path(), &result);
    return result.found;
}

UpdaterStore::UpdaterStore(const char* base) : _base(base ? base : "") {
    // A null or empty base throws before anything is created.
    if (_base.empty())
        throw std::runtime_error("UpdaterStore: no store directory");
    _ensure(_base);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) {
    return AddDevice(_serialName(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    const std::string folderName = name ? name : "";
    // Same rule as isPlainName, but a bad name throws instead of returning an error.
    if (folderName.empty() || folderName.find('/') != std::string::npos || folderName == "." ||
        folderName == "..")
        throw std::runtime_error("UpdaterStore: invalid device name [" + folderName + "]");
    _ensure(BuildPath(_base.c_str(), folderName.c_str(), nullptr));
    return UpdaterStoreItem(_base.c_str(), folderName.c_str(), STORE_ITEM_DIRECTORY);
}

std::string UpdaterStore::UpdateLockPath(unsigned serial) {
    // A folder whose name holds no serial number: the device search, which matches any entry
    // of the base folder containing the digits, never takes it for a module.
    const std::string folder = BuildPath(_base.c_str(), ".locks", nullptr);
    // Creates the lock folder on first use; e.g. serial 255 gets the lock file "000000FF.lock"
    // inside it.
    _ensure(folder);
    return BuildPath(folder.c_str(), (_serialName(serial) + ".lock").c_str(), nullptr);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) {
    return FindDevice(_serialName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
    result_t result;
    result.search = name ? name : "";
    // item may be null, in which case only presence is reported.
    result.item = item;
    _find_in(_base, &result);
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // A device without a folder is not an error: items is left untouched and true is returned;
    // found entries are appended, so earlier contents of items are kept.
    if (!FindDevice(serial, &device))
        return true;
    Listing listing{device.Path(), &items};
    (void)aDirectory_List(listing.folder.c_str(), _find_items, &listing);
    return true;
}

StoreFolderLock::StoreFolderLock(const std::string& folder) {
    // O_DIRECTORY makes the open fail unless the path is a directory.
    _fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_fd < 0)
        return;
    // Waits until the exclusive lock is granted, retrying when a signal interrupts the wait; any
    // other failure leaves _fd at -1, meaning no lock is held.
    while (flock(_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(_fd);
            _fd = -1;
            return;
        }
    }
}

StoreFolderLock::~StoreFolderLock() {
    if (_fd >= 0)
        close(_fd); // closing releases the lock
}

ModuleUpdateLock::ModuleUpdateLock(const std::string& path) {
    // O_NOFOLLOW: a link planted in the store must not make us create or lock a file elsewhere.
    _fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (_fd < 0) {
        Log::log(DEBUG_Updater, "UpdaterStore: cannot open the lock file [%s] (%d).\n",
                 path.c_str(), errno);
        return;
    }
    // Tries once without waiting, retrying only on EINTR; _busy becomes true only when another
    // holder has the lock, any other flock failure sets it false, and both leave _fd at -1.
    while (flock(_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        _busy = errno == EWOULDBLOCK;
        close(_fd);
        _fd = -1;
        return;
    }
}

ModuleUpdateLock::~ModuleUpdateLock() {
    if (_fd >= 0)
        close(_fd); // closing releases the lock
}
