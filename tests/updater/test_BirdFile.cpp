/*
 * Tests the bird image reader by writing small files described as JSON, loading them and checking
 * what each query returns. Helper functions build the JSON for firmware, info, offsets and block
 * lists, and the fixture's load writes the result to one temporary file. The cases cover the
 * header check, loading and its failures, the damage report, block records, info fields,
 * personalising the serial number, decoding, the vector checksum, pattern search, dumping, the
 * streaming version reader and the bound on inflated size. Most tests run a table of cases under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "BirdFile.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>
#include <zlib.h>

#include "BirdWriter.h"
#include "Log.h"
#include "TestProcess.h"

namespace {

// n image bytes 0, 1, 2, ... (mod 251, so no run compresses too well).
std::string ramp(size_t n, unsigned start = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>((start + i) % 251);
    return s;
}

// Firmware is type 1 and its image is written as hex. The loaded block's data starts with the
// 4-byte address, so the block is four bytes longer than the image.
std::string firmware(unsigned address, const std::string& image) {
    return "{\"type\": 1, \"address\": " + std::to_string(address) + ", \"image\": \"" +
           hex(image) + "\"}";
}

// Type 4 holds four text fields in this order; InfoFields shows that each is read from at most 15
// characters.
std::string info(const char* build, const char* version, const char* serial, const char* model) {
    return std::string("{\"type\": 4, \"info\": [\"") + build + "\", \"" + version + "\", \"" +
           serial + "\", \"" + model + "\"]}";
}

// Type 2 names the place of the serial word and of its text form. The personalising cases show
// that zero for either means that place is not named.
std::string offsets(unsigned serial, unsigned descriptor) {
    return "{\"type\": 2, \"offsets\": [" + std::to_string(serial) + ", " +
           std::to_string(descriptor) + "]}";
}

// Extra keys passed in more, such as a declared count or a body cut, must begin with a comma
// because they follow the closing bracket directly.
std::string blocks(const std::vector<std::string>& list, const std::string& more = "") {
    std::string json = "{\"blocks\": [";
    for (size_t i = 0; i < list.size(); ++i)
        json += (i ? ", " : "") + list[i];
    return json + "]" + more + "}";
}

class BirdFileTest : public ::testing::Test {
  protected:
    // Every call writes the same f.bird, so only the latest JSON is on disk. The dump test expects
    // this path in its header.
    BirdFile load(const std::string& json) {
        writeBird(dir.file("f.bird"), json);
        return BirdFile(dir.file("f.bird").c_str());
    }
    // Image bytes of the n-th firmware block.
    static std::string image(const BirdFile& f, size_t n = 0) {
        // at throws when fewer than n+1 firmware blocks exist, which fails the test instead of
        // reading past the list. The first four data bytes are the load address, so the image
        // starts after them and is four bytes shorter than the block.
        BirdBlock b = f.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE).at(n);
        return std::string(reinterpret_cast<char*>(b.data) + 4, b.length - 4);
    }
    TempDir dir;
};

} // namespace

// The first four bytes must be bird in lower case and the next two must both be non-zero. Anything
// after them is ignored, and a file shorter than six bytes fails.
TEST_F(BirdFileTest, VerifyFileChecksSignatureAndNonZeroVersionBytes) {
    struct Case {
        std::string bytes;
        bool ok;
    } cases[] = {
        {std::string("bird\x01\x01xyz"), true},
        {std::string("bird\x02\x02"), true},
        {std::string("bird\x01\x00", 6), false},
        {std::string("bird\x00\x01", 6), false},
        {std::string("BIRD\x01\x01"), false},
        {std::string("bird\x01"), false},
        {"", false},
    };
    for (const auto& c : cases) {
        writeFile(dir.file("v.bird"), c.bytes);
        EXPECT_EQ(BirdFile::VerifyFile(dir.file("v.bird").c_str()), c.ok) << hex(c.bytes);
    }
    // A missing file and a null path both return false rather than throwing.
    EXPECT_FALSE(BirdFile::VerifyFile(dir.file("missing.bird").c_str()));
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
}

TEST_F(BirdFileTest, LoadsAWellFormedImage) {
    writeImage(dir.file("i.bird"), "1002", "2.10.1",
               "--serial 40f5849a --model KV-RELAY --loader-start 0x2000");
    BirdFile f(dir.file("i.bird").c_str());
    EXPECT_EQ(f.Signature(), BirdFile::BIRD_FILE_SIGNATURE);
    EXPECT_EQ(f.FormatVersion(), BirdFile::BIRD_FILE_VERSION);
    EXPECT_EQ(f.BlockCount(), 4u);
    EXPECT_EQ(f.GetBuild(), 1002u);
    EXPECT_EQ(f.GetVersion(), "2.10.1");
    EXPECT_EQ(f.GetSerialNumber(), 0x40F5849Au);
    EXPECT_TRUE(f.ValidateSerialNumber(0x40F5849A));
    EXPECT_TRUE(f.ValidateModel("KV-RELAY"));
    EXPECT_FALSE(f.HasSerialOffsets());
    ASSERT_EQ(f.FindBlocks(BirdFile::BLOCK_TYPE_LOADER).size(), 1u);
    EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_TYPE_LOADER)[0].address, 0x2000u);
    EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE)[0].address, 0x4000u);
    // The length counts the 4-byte address ahead of the 4096 image bytes.
    EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE)[0].length, 4u + 4096u);
    EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_TYPE_LOADER_START).size(), 1u);
    // No type 3 block is written, so the lookup must come back empty rather than fail.
    EXPECT_TRUE(f.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)).empty());

    // A moved file keeps its blocks pointing into the body it took over.
    BirdFile moved = std::move(f);
    EXPECT_EQ(moved.GetVersion(), "2.10.1");
    EXPECT_EQ(image(moved).size(), 4096u);
}

TEST_F(BirdFileTest, MalformedFilesFailOrLoadWhatIsThere) {
    struct Case {
        const char* name;
        std::string json;
        bool loads;
        unsigned blocks;
        const char* logged;
    } cases[] = {
        {"count says 3, body holds 2",
         blocks({firmware(0x100, ramp(64)), info("1", "1.0.0", "0", "M")},
                ", \"declared_count\": 3"),
         true, 2, "Block parsing mismatch in number of blocks. (2 != 3)"},
        {"record length runs past the body",
         blocks({info("1", "1.0.0", "0", "M"),
                 "{\"type\": 1, \"data\": \"0000000001020304\", \"length\": 99999}"}),
         true, 1, "Block parsing mismatch in data size."},
        {"checksum missing", blocks({info("1", "1.0.0", "0", "M")}, ", \"truncate_body\": 73"),
         true, 1, "Block parsing mismatch in data size. (-4 bytes remaining)"},
        {"body shorter than its count", "{\"body\": \"000001\"}", true, 0,
         "Block parsing mismatch in data size."},
        {"inflates to more than eight times",
         "{\"body\": \"" + hex(std::string(100000, 'x')) + "\"}", false, 0,
         "BIRDFILE: Error (-5) decompressing bird file."},
        {"body is not zlib", "{\"payload\": \"0102030405060708\"}", false, 0,
         "decompressing bird file."},
        {"header only", "{\"payload\": \"\"}", false, 0, "BIRDFILE: Loading File"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For checksum missing, the body is cut to 73 bytes: the 4-byte count plus one 69-byte
        // info record. That leaves no room for the 4-byte checksum, hence -4 bytes remaining.
        writeBird(dir.file("m.bird"), c.json);
        // LogCapture collects DEBUG_BirdFile output while it is in scope, so each case checks only
        // its own messages.
        LogCapture log(DEBUG_BirdFile);
        BirdFile f;
        EXPECT_EQ(f.Load(), false) << "an empty path loads nothing";
        BirdFile m;
        bool loaded = true;
        // A failed load throws runtime_error from the constructor, so m keeps its default, empty
        // block list. A file that merely disagrees with its count or sizes still loads the blocks
        // that were read.
        try {
            m = BirdFile(dir.file("m.bird").c_str());
        } catch (const std::runtime_error& e) {
            loaded = false;
            EXPECT_STREQ(e.what(), "Failed to load bird data");
        }
        EXPECT_EQ(loaded, c.loads);
        EXPECT_EQ(m.Blocks().size(), c.blocks);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    // A file that cannot be opened also throws.
    EXPECT_THROW(BirdFile(dir.file("none.bird").c_str()), std::runtime_error);
}

// What may be sent: every record whole, the checksum after the last one, every loader and
// firmware block with its address. A declared count above the records found still may (stored
// files carry such counts); Load accepts all of these either way.
TEST_F(BirdFileTest, DamageNamesWhatKeepsTheBlocksFromBeingSent) {
    const std::string fw = firmware(0x100, ramp(64));     // 5 + 4 + 64 bytes in the body
    const std::string inf = info("1", "1.0.0", "0", "M"); // 5 + 64 bytes
    const std::string whole = blocks({fw, inf});          // body: 4 + 73 + 69 + 4 = 150
    // cut keeps the first size bytes of the 150-byte body. The count sits in bytes 0 to 3, the
    // firmware record in 4 to 76 with its data from 9, and info in 77 to 145. So cut(40) stops in
    // block 1's data, cut(120) in block 2's data, cut(79) inside the second record's header, and
    // cut(146) just before the checksum.
    auto cut = [&](int size) {
        return blocks({fw, inf}, ", \"truncate_body\": " + std::to_string(size));
    };
    // shortBlock writes raw hex data, so loader and firmware blocks can hold fewer than the four
    // address bytes.
    auto shortBlock = [](int type, const char* data) {
        return "{\"type\": " + std::to_string(type) + ", \"data\": \"" + data + "\"}";
    };
    struct Case {
        const char* name;
        std::string json;
        const char* damage;
    } cases[] = {
        {"whole", whole, ""},
        {"count says 3, body holds 2", blocks({fw, inf}, ", \"declared_count\": 3"), ""},
        {"address only", blocks({shortBlock(1, "00000100")}), ""},
        {"body ends inside the second block's data", cut(120),
         "block 2 runs past the end of the file"},
        {"body ends inside the first block's data", cut(40),
         "block 1 runs past the end of the file"},
        // Too short for a record header: it can only be read as a checksum cut short.
        {"body ends two bytes into the second record", cut(79),
         "the file ends before its checksum"},
        {"length runs past the body",
         blocks({inf, "{\"type\": 1, \"data\": \"0000000001020304\", \"length\": 99999}"}),
         "block 2 runs past the end of the file"},
        {"checksum missing", cut(146), "the file ends before its checksum"},
        {"checksum cut", cut(148), "the file ends before its checksum"},
        {"body shorter than its count", "{\"body\": \"000001\"}",
         "the file ends before its block count"},
        {"empty loader block", blocks({shortBlock(0, ""), fw}),
         "block 1 (loader) is shorter than its 4-byte address"},
        {"loader block of 3 bytes", blocks({shortBlock(0, "000020"), fw}),
         "block 1 (loader) is shorter than its 4-byte address"},
        {"firmware block of 1 byte", blocks({fw, shortBlock(1, "00")}),
         "block 2 (firmware) is shorter than its 4-byte address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile f = load(c.json);
        // Damage returns an empty string when the blocks may be sent. Otherwise it names the
        // block, counted from 1, or the part of the file at fault.
        EXPECT_EQ(f.Damage(), c.damage);
    }
    EXPECT_EQ(BirdFile().Damage(), "") << "nothing scanned, nothing to send";
}

// What the update and the recovery send of a block comes from its record alone: the load address
// and the image after it, for loader and firmware blocks that hold their whole address.
TEST_F(BirdFileTest, BlockRecordsGiveTheAddressTheImageAndTheLoaderEntry) {
    auto raw = [](int type, const char* data) {
        return "{\"type\": " + std::to_string(type) + ", \"data\": \"" + data + "\"}";
    };
    struct Case {
        const char* name;
        std::string block;
        bool addressed;
        uint32_t address;
        std::string image;
    } cases[] = {
        {"firmware", firmware(0x4000, "\x01\x02\x03"), true, 0x4000, "\x01\x02\x03"},
        {"loader", "{\"type\": 0, \"address\": 8192, \"image\": \"aabb\"}", true, 0x2000,
         "\xaa\xbb"},
        {"firmware of its address only", raw(1, "12345678"), true, 0x12345678, ""},
        {"firmware of 3 bytes", raw(1, "123456"), false, 0, ""},
        {"loader start", raw(5, "00002000"), false, 0, ""},
        {"offsets", offsets(0x4100, 0), false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case holds a single record, so the block under test is always index 0.
        BirdFile f = load(blocks({c.block}));
        ASSERT_EQ(f.Blocks().size(), 1u);
        const BirdBlock& b = f.Blocks()[0];
        // A loader or firmware block is addressed only when its data holds all four address bytes,
        // read big-endian: 12345678 gives 0x12345678. An unaddressed block reports address 0, a
        // payload length of 0 and a null Payload.
        EXPECT_EQ(b.HasAddress(), c.addressed);
        EXPECT_EQ(b.address, c.address);
        EXPECT_EQ(b.PayloadLength(), c.image.size());
        if (c.addressed)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Payload()), b.PayloadLength()),
                      c.image);
        else
            EXPECT_EQ(b.Payload(), nullptr);
    }

    struct Entry {
        const char* name;
        std::string json;
        bool found;
        uint32_t entry;
    } entries[] = {
        {"the first loader start", blocks({raw(5, "20000400"), raw(5, "00001000")}), true,
         0x20000400},
        {"a loader start of 2 bytes", blocks({raw(5, "2000")}), false, 0},
        {"none", blocks({firmware(0, "\x01")}), false, 0},
    };
    // Only the first loader start counts, and one with fewer than four data bytes is not used.
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // The sentinel shows that LoaderStart writes 0 to entry when it finds no usable loader
        // start, rather than leaving it untouched.
        uint32_t entry = 0xFFFFFFFF;
        EXPECT_EQ(load(e.json).LoaderStart(&entry), e.found);
        EXPECT_EQ(entry, e.entry);
    }
}

TEST_F(BirdFileTest, InfoFields) {
    struct Case {
        const char* build;
        const char* version;
        const char* serial;
        const char* model;
        uint32_t wantBuild;
        const char* wantVersion;
        uint32_t wantSerial;
    } cases[] = {
        {"100", "1.2.3 beta", "0000abcd", "KV-HUB", 100, "1.2.3", 0xABCD},
        {"123456789012345678", "123456789012345X", "12345678FFFF", "M", 2249056121u,
         "123456789012345", 0x12345678},
        {"12x", "", "zz", "M", 12, "", 0},
        // Digits only: no blanks, signs or "0x" before them.
        {" 100", "1.0.0", " 1234567", "M", 0, "1.0.0", 0},
        {"+100", "1.0.0", "+1234567", "M", 0, "1.0.0", 0},
        {"-1", "1.0.0", "-0000001", "M", 0, "1.0.0", 0},
        {"0x10", "1.0.0", "0x123456", "M", 0, "1.0.0", 0},
        {"4294967297", "1.0.0", "fFfFfFfF", "M", 1, "1.0.0", 0xFFFFFFFF},
    };
    // The build is read from at most 15 leading digits and wraps modulo 2^32: 123456789012345
    // minus 28744 times 4294967296 gives 2249056121, and 4294967297 gives 1. The version stops at
    // the first blank or after 15 characters. The serial takes at most eight hex digits of either
    // case, and it stops at a non-hex character.
    for (const auto& c : cases) {
        BirdFile f = load(blocks({info(c.build, c.version, c.serial, c.model)}));
        EXPECT_EQ(f.GetBuild(), c.wantBuild) << c.build;
        EXPECT_EQ(f.GetVersion(), c.wantVersion) << c.version;
        EXPECT_EQ(f.GetSerialNumber(), c.wantSerial) << c.serial;
    }
    BirdFile f = load(blocks({info("1", "1.0.0", "0", "NAMEX")}));
    // ValidateModel accepts any prefix of the stored model, including the empty one, but nothing
    // longer.
    EXPECT_TRUE(f.ValidateModel("NAME"));
    EXPECT_TRUE(f.ValidateModel("NAMEX"));
    EXPECT_TRUE(f.ValidateModel(""));
    EXPECT_FALSE(f.ValidateModel("NAMEXY"));
    EXPECT_FALSE(f.ValidateModel("OTHER"));

    // An info block shorter than 64 bytes counts as absent, and so does a missing one.
    for (const std::string& json : {blocks({"{\"type\": 4, \"data\": \"" + hex("100") + "\"}"}),
                                    blocks({firmware(0, ramp(16))})}) {
        BirdFile g = load(json);
        // Without a usable info block every field reads as zero or empty, and even the empty model
        // is refused.
        EXPECT_EQ(g.GetBuild(), 0u);
        EXPECT_EQ(g.GetVersion(), "");
        EXPECT_EQ(g.GetSerialNumber(), 0u);
        EXPECT_FALSE(g.ValidateModel(""));
    }
}

TEST_F(BirdFileTest, PersonalisingWritesWordAndDescriptorInsideTheirBlock) {
    const unsigned A = 0x4000;
    std::string img = ramp(256);
    for (int i = 0; i < 16; ++i)
        img[0x20 + i] = '\x77'; // descriptor high bytes must survive
    // The offsets place the serial word 0x10 bytes and its text 0x20 bytes into the 256-byte image
    // at 0x4000.
    BirdFile f = load(blocks({firmware(A, img), offsets(A + 0x10, A + 0x20)}));
    ASSERT_TRUE(f.HasSerialOffsets());
    EXPECT_EQ(f.SerialNumberOffset(), A + 0x10);
    // The word is written little-endian, so 0x00ABCDEF becomes EF CD AB 00 at offset 0x10. Its
    // eight upper-case hex digits fill the low byte of each two-byte unit from offset 0x20,
    // leaving the 0x77 high bytes unchanged.
    ASSERT_TRUE(f.ReplaceSerialNumber(0x00ABCDEF));
    std::string want = img;
    want.replace(0x10, 4, "\xEF\xCD\xAB\x00", 4);
    const char digits[] = "00ABCDEF";
    for (int i = 0; i < 8; ++i)
        want[0x20 + 2 * i] = digits[i];
    EXPECT_EQ(hex(image(f)), hex(want));

    // A place the image names but no firmware block holds whole cannot take the serial number:
    // nothing is written then, and the reason says which place.
    struct Case {
        const char* name;
        unsigned serial, descriptor;
        const char* problem;                                 // "" when personalising succeeds
        std::vector<std::pair<size_t, std::string>> changes; // (block, offset of the word)
    } cases[] = {
        {"word only", A + 0x10, 0, "", {{0, "\x10"}}},
        {"last word that fits", A + 252, 0, "", {{0, "\xfc"}}},
        {"word in the second block", 0x8000 + 8, 0, "", {{1, "\x08"}}},
        {"word one byte past the end",
         A + 253,
         0,
         "its place 0x000040FD lies outside every firmware block",
         {}},
        {"word in no block",
         0x9000,
         0,
         "its place 0x00009000 lies outside every firmware block",
         {}},
        {"descriptor in no block, no word",
         0,
         0x9000,
         "its text at 0x00009000 lies outside every firmware block",
         {}},
        {"word fits, descriptor does not",
         A + 0x10,
         A + 250,
         "its text at 0x000040FA lies outside every firmware block",
         {}},
        {"no place named", 0, 0, "the image names no place for it", {}},
    };
    // The word needs four bytes and the text sixteen, all inside one firmware block. A + 252 ends
    // at the image's last byte, 255, but A + 253 would need byte 256, and text at A + 250 would
    // run to byte 265.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads fresh copies of both firmware blocks, so a refused attempt is checked
        // against untouched images.
        BirdFile g = load(blocks(
            {firmware(A, img), firmware(0x8000, ramp(64, 7)), offsets(c.serial, c.descriptor)}));
        EXPECT_EQ(g.SerialPlaceProblem(0x11223344), c.problem);
        // ReplaceSerialNumber must succeed exactly when SerialPlaceProblem has nothing to report,
        // and on failure neither block may change.
        EXPECT_EQ(g.ReplaceSerialNumber(0x11223344), *c.problem == '\0');
        std::string first = img, second = ramp(64, 7);
        // Each change writes 0x11223344 little-endian into the named block, at the offset held in
        // the first byte of at.
        for (const auto& [block, at] : c.changes)
            (block == 0 ? first : second)
                .replace(static_cast<unsigned char>(at[0]), 4, "\x44\x33\x22\x11");
        EXPECT_EQ(hex(image(g, 0)), hex(first));
        EXPECT_EQ(hex(image(g, 1)), hex(second));
    }
}

// Neither the placeholder serial number nor an image without firmware can be personalised;
// the image stays as it was.
TEST_F(BirdFileTest, PlaceholderSerialAndLoaderOnlyImagesAreNotPersonalised) {
    const std::string loader =
        "{\"type\": 0, \"address\": 8192, \"image\": \"" + hex(ramp(32)) + "\"}";
    struct Case {
        const char* name;
        std::string json;
        unsigned serial;
        const char* problem;
    } cases[] = {
        {"placeholder", blocks({firmware(0x4000, ramp(64)), offsets(0x4010, 0)}), 0xDEADDEAD,
         "it stands for a module without a serial number"},
        {"loader only", blocks({loader, offsets(0x2010, 0)}), 0x11223344,
         "the image holds no firmware block"},
    };
    // The whole body is compared before and after, so no byte anywhere may change when
    // personalising is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile f = load(c.json);
        const std::string before(reinterpret_cast<const char*>(f.Body()), f.BodySize());
        EXPECT_EQ(f.SerialPlaceProblem(c.serial), c.problem);
        EXPECT_FALSE(f.ReplaceSerialNumber(c.serial));
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(f.Body()), f.BodySize())),
                  hex(before));
    }
}

TEST_F(BirdFileTest, ShortOffsetsBlockLeavesNothingToPersonalise) {
    BirdFile f =
        load(blocks({firmware(0x4000, ramp(64)), "{\"type\": 2, \"data\": \"00004010\"}"}));
    // The image is generic, but without usable offsets it cannot be personalised.
    EXPECT_TRUE(f.HasSerialOffsets());
    // The offsets record holds only one 4-byte word, so it exists but leaves nothing usable, and
    // the image stays as written.
    EXPECT_FALSE(f.ReplaceSerialNumber(1));
    EXPECT_EQ(hex(image(f)), hex(ramp(64)));
}

TEST_F(BirdFileTest, DecodingChainsKeyAndPreviousByte) {
    const std::string loader = "{\"type\": 0, \"address\": 0, \"image\": \"1020\"}";
    // The loader block begins with the same bytes as the firmware image. It comes out unchanged,
    // which shows that decoding touches firmware blocks only.
    BirdFile f = load(blocks({loader, firmware(0, std::string("\x10\x20\x30", 3))}));
    const unsigned key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    EXPECT_TRUE(f.DecodeFirmwareBlocks(key));
    // 10^01^00 = 11, 20^02^11 = 33, 30^03^33 = 00
    EXPECT_EQ(hex(image(f)), "113300");
    BirdBlock l = f.FindBlocks(BirdFile::BLOCK_TYPE_LOADER)[0];
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(l.data) + 4, 2)), "1020");

    // With an all-zero key every byte is XORed with the previous output byte.
    BirdFile g = load(blocks({firmware(0, std::string("\x01\x02\x04\x08", 4))}));
    const unsigned zero[4] = {0, 0, 0, 0};
    EXPECT_TRUE(g.DecodeFirmwareBlocks(zero));
    EXPECT_EQ(hex(image(g)), "0103070f");
    // A null key is refused.
    EXPECT_FALSE(g.DecodeFirmwareBlocks(nullptr));
}

TEST_F(BirdFileTest, VectorChecksumCoversSixWordsOfBlocksAtZero) {
    std::string vectors;
    // Eight little-endian words make the table. Word 5 is left out of the sum, and word 7, at
    // offset 28, receives the result.
    const uint32_t w[8] = {0x10000000, 1, 2, 3, 4, 0x55555555, 6, 0xFFFFFFFF};
    for (uint32_t v : w)
        for (int i = 0; i < 4; ++i)
            vectors += static_cast<char>(v >> (8 * i));
    // Only a firmware block loaded at address 0 with at least 32 image bytes is changed. The block
    // at 0x4000 and the 28-byte block each miss one of these conditions.
    BirdFile f = load(blocks({firmware(0, vectors + "tail"), firmware(0x4000, vectors),
                              firmware(0, vectors.substr(0, 28))}));
    EXPECT_TRUE(f.ReplaceVectorChecksum());
    // The sum 0x10000010 is negated modulo 2^32, so 0xEFFFFFF0 is stored as F0 FF FF EF. The six
    // summed words plus the new one then add to zero.
    const uint32_t sum = 0x10000000 + 1 + 2 + 3 + 4 + 6;
    std::string want = vectors;
    for (int i = 0; i < 4; ++i)
        want[28 + i] = static_cast<char>((0u - sum) >> (8 * i));
    EXPECT_EQ(hex(image(f, 0)), hex(want + "tail"));
    EXPECT_EQ(hex(image(f, 1)), hex(vectors)) << "not loaded at 0";
    EXPECT_EQ(hex(image(f, 2)), hex(vectors.substr(0, 28))) << "too short for a vector table";
}

TEST_F(BirdFileTest, PatternSearchReachesTheLastPosition) {
    BirdFile f = load(blocks({firmware(0x100, "abcdefgh"), info("1", "1.0.0", "0", "M")}));
    unsigned char end[] = {'g', 'h'};
    // The search covers each block's data, including its big-endian address. So 00 00 01 00
    // followed by a matches across address and image, and gh tests the last possible starting
    // position.
    unsigned char address[] = {0x00, 0x00, 0x01, 0x00, 'a'};
    unsigned char absent[] = {'x'};
    EXPECT_TRUE(f.ValidateData(end, sizeof(end)));
    EXPECT_TRUE(f.ValidateData(address, sizeof(address)));
    EXPECT_FALSE(f.ValidateData(absent, sizeof(absent)));
    // A null pattern is refused.
    EXPECT_FALSE(f.ValidateData(nullptr, 1));
}

TEST_F(BirdFileTest, DumpPrintsHexAndTextRows) {
    BirdFile f = load(blocks({"{\"type\": 5, \"data\": \"41420a\"}"}));
    // stdout is flushed before each switch so buffered text lands in the file it was written for.
    // The saved descriptor then restores the original stdout.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int out = open(dir.file("dump").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    EXPECT_TRUE(f.DumpBlocks(BirdFile::BLOCK_TYPE_LOADER_START));
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(out);
    close(saved);
    // The row shows the hex bytes and then the text, with the 0x0A byte shown as a blank.
    EXPECT_EQ(readFile(dir.file("dump")),
              "BIRDFILE: BLOCK DUMP [" + dir.file("f.bird") + "]\n \r\n000000: 41 42 0A  AB \n\n");
}

// The listing's reader holds only a small piece of the body at a time, and must answer what
// loading the whole file would.
TEST_F(BirdFileTest, ReadVersionAnswersWhatLoadingWould) {
    // A 64-byte info record written raw as four 16-character fields, so its length can be
    // overridden per case.
    const std::string info64 = "{\"type\": 4, \"data\": \"" +
                               hex("7               9.9.9           00000000        M      "
                                   "         ") +
                               "\"";
    struct Case {
        const char* name;
        std::string json;
    } cases[] = {
        {"plain", blocks({firmware(0x100, ramp(100000)), info("1", "1.2.3", "0", "M")})},
        {"info first", blocks({info("1", "2.0.0 beta", "0", "M"), firmware(0, ramp(64))})},
        {"short info block first",
         blocks({"{\"type\": 4, \"data\": \"00\"}", info("1", "3.0.0", "0", "M")})},
        {"count says 3", blocks({info("1", "1.0.0", "0", "M")}, ", \"declared_count\": 3")},
        {"record after info runs past the body",
         blocks({info("1", "1.0.1", "0", "M"),
                 "{\"type\": 1, \"data\": \"0000000001020304\", \"length\": 99999}"})},
        {"info runs past the body", blocks({firmware(0, ramp(16)), info64 + ", \"length\": 99}"})},
        {"record before info runs past the body",
         blocks({"{\"type\": 1, \"data\": \"00000000\", \"length\": 99999}",
                 info("1", "1.0.2", "0", "M")})},
        {"checksum missing", blocks({info("1", "1.0.3", "0", "M")}, ", \"truncate_body\": 73")},
        {"info cut short", blocks({info("1", "1.0.4", "0", "M")}, ", \"truncate_body\": 40")},
        {"inflates to more than eight times",
         "{\"body\": \"" + hex(std::string(100000, 'x')) + "\"}"},
        {"body is not zlib", "{\"payload\": \"0102030405060708\"}"},
        {"header only", "{\"payload\": \"\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBird(dir.file("r.bird"), c.json);
        std::string want;
        try {
            // The expected version is whatever a full load reports, or empty when loading throws.
            // So ReadVersion must also return empty in every case that does not load.
            want = BirdFile(dir.file("r.bird").c_str()).GetVersion();
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(BirdFile::ReadVersion(dir.file("r.bird").c_str()), want);
    }
    // A zlib stream that stops before its end does not load, whole or in pieces.
    writeImage(dir.file("t.bird"), "5", "5.0.0");
    const std::string whole = readFile(dir.file("t.bird"));
    EXPECT_EQ(BirdFile::ReadVersion(dir.file("t.bird").c_str()), "5.0.0");
    // Dropping the last three bytes makes the zlib stream end before its end marker.
    writeFile(dir.file("t.bird"), whole.substr(0, whole.size() - 3));
    EXPECT_THROW(BirdFile(dir.file("t.bird").c_str()), std::runtime_error);
    EXPECT_EQ(BirdFile::ReadVersion(dir.file("t.bird").c_str()), "");
    EXPECT_EQ(BirdFile::ReadVersion(dir.file("missing.bird").c_str()), "");
    EXPECT_EQ(BirdFile::ReadVersion(nullptr), "");
}

// No image inflates beyond 16 MiB, whatever its compressed size allows.
TEST_F(BirdFileTest, InflatedBodyIsBounded) {
    // 17 MiB of input is over the 16 MiB bound, yet it compresses about four to one.
    std::string body(17u << 20, '\0');
    uint32_t x = 12345;
    for (auto& c : body) {
        // A linear congruential generator with a fixed seed gives the same body on every run.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 16) & 3); // two bits a byte: about four to one
    }
    uLongf size = compressBound(body.size());
    std::string packed(size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                       reinterpret_cast<const Bytef*>(body.data()), body.size()),
              Z_OK);
    ASSERT_LT(size * 8, 0xFFFFFFFFul);
    // The ratio limit fits in 32 bits and exceeds the body, so only the 16 MiB bound can reject
    // it. -5 is zlib's Z_BUF_ERROR, returned when the output space runs out.
    ASSERT_GT(size * 8, body.size()) << "eight times the packed size would hold it";
    LogCapture log(DEBUG_BirdFile);
    BirdFile f;
    EXPECT_FALSE(f.DecompressData(reinterpret_cast<const unsigned char*>(packed.data()), size));
    EXPECT_NE(log.text().find("BIRDFILE: Error (-5) decompressing bird file."), std::string::npos);
}
