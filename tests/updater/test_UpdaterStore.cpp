/*
 * Tests of the updater store on disk: the base folder, one folder per device named by its id with
 * a .settings record of creation and update times, device and local-build lookups, file writes
 * that replace whole or not at all, checks on BIRD files before loading, a folder lock shared
 * across processes, and the helpers for build names and latest records. Each test works in its own
 * TempDir, so no test sees another's files. thrownBy and namesIn turn exceptions and folder
 * contents into values that can be compared.
 */
#include "UpdaterStore.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

#include "BirdWriter.h"
#include "ChildProcess.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

// Gives the message of a std::runtime_error thrown by f, or a fixed marker when nothing is thrown;
// an exception of any other type passes through and fails the test.
std::string thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Sorted because directory_iterator gives no set order; hidden entries such as .settings are
// included.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(UpdaterStore, BaseAndDeviceFoldersAreMadeOnce) {
    TempDir dir;
    const std::string base = dir.file("home/.olvarin/updater");
    UpdaterStore store(base.c_str());
    EXPECT_TRUE(fs::is_directory(base));
    // 0755: the owner may do anything, group and others may read and enter.
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);

    UpdaterStoreItem item = store.AddDevice(0xABCD);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.Parent(), base);
    // The id as eight zero-padded upper-case hex digits: 0xABCD gives "0000ABCD".
    EXPECT_EQ(item.Name(), "0000ABCD");
    EXPECT_EQ(item.Kind(), STORE_ITEM_DIRECTORY);
    const std::string settings = base + "/0000ABCD/.settings";
    const std::string first = readFile(settings);
    EXPECT_EQ(first.rfind("CREATED_TIME=", 0), 0u);
    EXPECT_NE(first.find("\nUPDATED_TIME="), std::string::npos);
    // "CREATED_TIME=" is 13 characters, so substr(13, 24) is the 24-character time after it; the
    // item's attributes must hold that same text.
    EXPECT_STREQ(item.attributes["CREATED_TIME"], first.substr(13, 24).c_str());

    (void)store.AddDevice(0xABCD);
    // Adding the same device again leaves .settings unchanged byte for byte, so neither time is
    // written again, and no second folder appears.
    EXPECT_EQ(readFile(settings), first);
    EXPECT_EQ(namesIn(base), std::vector<std::string>{"0000ABCD"});
    EXPECT_FALSE(UpdaterStoreItem().IsValid());
    EXPECT_EQ(UpdaterStoreItem().Kind(), STORE_ITEM_NOT_SET);
}

TEST(UpdaterStore, FilesInTheWayAreErrors) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    EXPECT_EQ(thrownBy([&] { UpdaterStore s(dir.file("file").c_str()); }),
              "UpdaterStore: " + dir.file("file") + " exists and is a file");
    // Making a folder below a plain file fails; the message carries the error number.
    EXPECT_EQ(thrownBy([&] { UpdaterStore s(dir.file("file/below").c_str()); }),
              "UpdaterStore: Could not create directory " + dir.file("file/below") + " error 12");
    UpdaterStore store(dir.file("store").c_str());
    writeFile(dir.file("store/0000ABCD"), "x");
    EXPECT_EQ(thrownBy([&] { (void)store.AddDevice(0xABCD); }),
              "UpdaterStore: " + dir.file("store/0000ABCD") + " exists and is a file");
    // The file that blocked the device folder is left as it was.
    EXPECT_EQ(readFile(dir.file("store/0000ABCD")), "x");
}

TEST(UpdaterStore, DevicesAreFoundByTheirOwnName) {
    TempDir dir;
    // The digits searched for also appear in the store's own path.
    const std::string base = dir.file("0000ABCD/00001234/updater");
    // The base path itself holds 0000ABCD and 00001234, and device 0x10001234 ends in the same
    // digits as 0x1234, so a match must come from a folder's whole name, never from part of the
    // path.
    UpdaterStore store(base.c_str());
    (void)store.AddDevice(0x10001234);
    (void)store.AddDevice(0x11111111);
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x1234, &item));
    EXPECT_FALSE(store.FindDevice(0xABCD, &item));
    // A failed lookup leaves the item as it was, still invalid.
    EXPECT_FALSE(item.IsValid());
    (void)store.AddDevice(0x1234);
    ASSERT_TRUE(store.FindDevice(0x1234, &item));
    EXPECT_EQ(item.Name(), "00001234");
    EXPECT_EQ(item.Parent(), base);
    EXPECT_EQ(item.Kind(), STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(store.FindDevice("10001234", nullptr));
    // The string form also matches whole names only: "1234" does not find "00001234", and "." is
    // not a device.
    EXPECT_FALSE(store.FindDevice("1234", nullptr));
    EXPECT_FALSE(store.FindDevice(".", nullptr));
    EXPECT_TRUE(item.FileExists(".settings"));
    EXPECT_FALSE(item.FileExists("settings"));
}

TEST(UpdaterStore, LocalBuildsListEveryEntryButHiddenOnes) {
    TempDir dir;
    UpdaterStore store(dir.file("s").c_str());
    UpdaterStoreItem device = store.AddDevice(0xABCD);
    writeFile(device.Path() + "/100.bird", "a");
    writeFile(device.Path() + "/101.bird", "b");
    writeFile(device.Path() + "/.hidden", "c");
    fs::create_directory(device.Path() + "/old");
    std::vector<UpdaterStoreItem> items;
    // Files and folders are both listed; names that start with a dot (.hidden, .settings) are not.
    EXPECT_TRUE(store.FindLocalBuilds(0xABCD, items));
    std::vector<std::string> names;
    for (const auto& i : items) {
        names.push_back(i.Name());
        EXPECT_EQ(i.Parent(), device.Path());
        EXPECT_EQ(i.Kind(), i.Name() == "old" ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"100.bird", "101.bird", "old"}));
    EXPECT_EQ(readFile(device.Path() + "/100.bird"), "a");

    std::vector<UpdaterStoreItem> none{UpdaterStoreItem()};
    EXPECT_TRUE(store.FindLocalBuilds(0x5555, none));
    // For a device without a folder the call still succeeds and leaves the vector as it was: the
    // item already in it stays, nothing is added.
    EXPECT_EQ(none.size(), 1u);
}

TEST(UpdaterStore, WriteFileReplacesWholeOrNotAtAll) {
    TempDir dir;
    UpdaterStore store(dir.file("s").c_str());
    UpdaterStoreItem device = store.AddDevice(0xABCD);
    const std::string big(20000, 'n');
    const auto* bytes = reinterpret_cast<const unsigned char*>(big.data());
    EXPECT_EQ(device.WriteFile("100.bird", bytes, 5), aErrNone);
    EXPECT_EQ(readFile(device.Path() + "/100.bird"), "nnnnn");

    struct Case {
        const char* name;
        const unsigned char* data;
        aErr code;
    } refused[] = {
        {"100.bird", nullptr, aErrNotFound},
        {"../100.bird", bytes, aErrParam},
        {"..", bytes, aErrParam},
        {"", bytes, aErrParam},
    };
    // A null buffer gives aErrNotFound; an empty name or one with ".." gives aErrParam.
    for (const auto& c : refused)
        EXPECT_EQ(device.WriteFile(c.name, c.data, 5), c.code) << c.name;

    // A write that fails part of the way (the process may write only 4 KiB) keeps the old file.
    int status = inChild(
        [&] { return static_cast<int>(device.WriteFile("100.bird", bytes, big.size())); }, 4096);
    // The child may write only 4096 bytes, so a 20000-byte write cannot finish; the check requires
    // that it not report success.
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    // A folder where the file should go cannot be replaced either.
    fs::create_directories(device.Path() + "/200.bird/inside");
    // A folder that is not empty sits where the file would go, so it cannot be replaced.
    EXPECT_NE(device.WriteFile("200.bird", bytes, 5), aErrNone);

    EXPECT_EQ(readFile(device.Path() + "/100.bird"), "nnnnn");
    // Two failed writes leave neither a temporary file nor a change to 100.bird.
    EXPECT_EQ(namesIn(device.Path()),
              (std::vector<std::string>{".settings", "100.bird", "200.bird"}))
        << "no temporary file is left";
}

TEST(UpdaterStore, ReadBirdFileChecksBeforeLoading) {
    TempDir dir;
    UpdaterStore store(dir.file("s").c_str());
    UpdaterStoreItem device = store.AddDevice(0xABCD);
    writeFile(device.Path() + "/5.bird", "this is text\n");
    // Text that is not a BIRD is refused before loading, and the message names the path.
    EXPECT_EQ(thrownBy([&] { (void)device.ReadBirdFile("5.bird"); }),
              "Invalid bird " + device.Path() + "/5.bird");
    writeFile(device.Path() + "/6.bird", std::string("bird\x01\x01 not zlib"));
    // A start that looks like a BIRD passes the first check; the body then fails to load.
    EXPECT_EQ(thrownBy([&] { (void)device.ReadBirdFile("6.bird"); }), "Failed to load bird data");
    writeImage(device.Path() + "/7.bird", "7", "3.1.4");
    EXPECT_EQ(device.ReadBirdFile("7.bird").GetVersion(), "3.1.4");
}

TEST(UpdaterStore, FolderLockKeepsOtherWritersOut) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child takes the lock, reports through the pipe, holds the lock 300 ms, writes child-done
    // and exits, which lets the lock go.
    pid_t child = fork();
    if (child == 0) {
        StoreFolderLock lock(dir.path());
        char c = lock.Locked() ? 'L' : 'x';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        usleep(300 * 1000);
        writeFile(dir.file("child-done"), "1");
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    {
        // Taken only once the child has exited, which is why child-done must already be there.
        StoreFolderLock lock(dir.path());
        EXPECT_TRUE(lock.Locked());
        // Had only after the child let go, so its write is complete.
        EXPECT_EQ(readFile(dir.file("child-done")), "1");
    }
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // A folder that does not exist cannot be locked.
    EXPECT_FALSE(StoreFolderLock(dir.file("missing")).Locked());
}

// The store's names and records: what stored folders and the scripts that read them rely on.
TEST(UpdaterStore, BuildNamesAndLatestRecordsRoundTrip) {
    EXPECT_EQ(store::birdFileName(1002), "1002.bird");
    // buildText drops a ".bird" ending and keeps any other name whole.
    EXPECT_EQ(store::buildText(store::birdFileName(1002)), "1002");
    EXPECT_EQ(store::buildText("notes.txt"), "notes.txt");

    struct Case {
        const char* text;
        bool read;
        uint32_t build;
    } cases[] = {
        {"1002", true, 1002},
        {"1002.bird", true, 1002},
        {" 7", true, 7},
        {"4294967297", true, 1},
        {"bird", false, 77},
        {"", false, 77},
        {"99999999999999999999", false, 77},
    };
    // "4294967297" is 2^32 + 1 and reads as 1, since the value wraps to 32 bits; the 20-digit
    // number is past even 64 bits and is refused. A refused text leaves build at 77.
    for (const auto& c : cases) {
        uint32_t build = 77;
        EXPECT_EQ(store::parseBuild(c.text, &build), c.read) << c.text;
        EXPECT_EQ(build, c.build) << c.text;
    }

    TempDir dir;
    const std::string path = dir.file(".settings");
    {
        KeyValueStore attributes(path.c_str());
        // A store with nothing recorded gives build 0.
        EXPECT_EQ(store::latestBuild(attributes, store::Latest::TRANSFER), 0u);
        store::recordLatest(attributes, store::Latest::DOWNLOAD, "1003.bird");
        store::recordLatest(attributes, store::Latest::TRANSFER, "/images/x.bird");
        ASSERT_TRUE(attributes.Save());
    }
    KeyValueStore stored(path.c_str());
    EXPECT_STREQ(stored["LATEST_DOWNLOAD"], "1003.bird");
    EXPECT_STREQ(stored["LATEST_TRANSFER"], "/images/x.bird");
    EXPECT_NE(stored["LAST_DOWNLOAD_DATE"], nullptr);
    EXPECT_NE(stored["LAST_TRANSFER_DATE"], nullptr);
    EXPECT_EQ(store::latestBuild(stored, store::Latest::DOWNLOAD), 1003u);
    // "/images/x.bird" does not read as a build number, so the build is 0, while latestFile still
    // gives the path as it was stored.
    EXPECT_EQ(store::latestBuild(stored, store::Latest::TRANSFER), 0u) << "a file named by path";
    EXPECT_STREQ(store::latestFile(stored, store::Latest::TRANSFER), "/images/x.bird");
}
