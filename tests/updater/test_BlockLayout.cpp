// Where the blocks of an image land, checked whole: the edges of overlap and of the address
// space, blocks without data, and blocks too short to hold an address.
#include "BlockLayout.h"

#include <gtest/gtest.h>

#include "BirdWriter.h"
#include "TestProcess.h"

namespace {

// A block of `type` as the writer's JSON: load address and `size` image bytes (varied, as the
// reader refuses a body that inflates beyond eight times its size), or raw data.
std::string block(int type, uint32_t address, size_t size) {
    // With size 0 the loop adds nothing and the image is empty, which is how the cases below make
    // a block that has an address but no data.
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
        bytes += static_cast<char>(i * 131 + i / 7);
    return "{\"type\": " + std::to_string(type) + ", \"address\": " + std::to_string(address) +
           ", \"image\": \"" + hex(bytes) + "\"}";
}
// Gives the block a data field in place of address and image, so its bytes can be fewer than the
// four of a 32-bit load address; the test uses two.
std::string raw(int type, const std::string& bytes) {
    return "{\"type\": " + std::to_string(type) + ", \"data\": \"" + hex(bytes) + "\"}";
}

// Each block is followed by a comma, so the info block of type 4 closes the list and keeps the
// JSON valid; the blocks under test keep their order and are counted from 1 in the problem texts.
BirdFile image(const TempDir& dir, const std::vector<std::string>& blocks) {
    std::string json = "{\"blocks\": [";
    for (const std::string& b : blocks)
        json += b + ", ";
    json += "{\"type\": 4, \"info\": [\"1\", \"1.0.1\", \"40F5849A\", \"KV-IMX\"]}]}";
    writeBird(dir.file("f.bird"), json);
    return BirdFile(dir.file("f.bird").c_str());
}

} // namespace

// Each case gives the problem text, empty when the layout is sound, and the span count then
// expected. Ends are exclusive: 0x1000 plus 0x100 ends at 0x1100, so a block there is adjacent,
// but 0x101 bytes reach 0x1101 and overlap it. Likewise 0xFFFFFF00 plus 0x100 ends exactly at 2^32
// and passes, while 0x101 runs one byte past.
TEST(BlockLayout, BlocksMustHoldAnAddressAndDataAndNeitherOverlapNorWrap) {
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        bool emptyAllowed;
        const char* problem;
        size_t spans; // when sound
    } cases[] = {
        {"adjacent", {block(1, 0x1000, 0x100), block(1, 0x1100, 0x10)}, false, "", 2},
        {"one byte over",
         {block(1, 0x1000, 0x101), block(1, 0x1100, 0x10)},
         false,
         "firmware block 2 at 0x00001100 overlaps block 1 at 0x00001000",
         0},
        {"over a block before it in memory",
         {block(1, 0x2000, 0x100), block(1, 0x1F80, 0x100)},
         false,
         "firmware block 2 at 0x00001F80 overlaps block 1 at 0x00002000",
         0},
        {"up to the end of the address space", {block(0, 0xFFFFFF00, 0x100)}, false, "", 1},
        {"past it",
         {block(0, 0xFFFFFF00, 0x101)},
         false,
         "loader block 1 at 0xFFFFFF00 runs past the end of the address space",
         0},
        {"address alone", {block(1, 0x1000, 0x10), block(1, 0x1000, 0)}, true, "", 1},
        {"address alone, data needed",
         {block(0, 0x1000, 0x10), block(0, 0x1000, 0)},
         false,
         "loader block 2 at 0x00001000 holds no data",
         0},
        {"shorter than an address",
         {block(1, 0x1000, 0x10), raw(1, "\x01\x02")},
         true,
         "firmware block 2 has no load address",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const BirdFile f = image(dir, c.blocks);
        // Only the first block decides: a type 0 there makes it a loader check, anything else a
        // firmware check; the info block never comes first.
        const BirdFile::BLOCK_TYPE type = c.blocks.front().find("\"type\": 0") != std::string::npos
                                              ? BirdFile::BLOCK_TYPE_LOADER
                                              : BirdFile::BLOCK_TYPE_FIRMWARE;
        // Starting with five entries shows that Check replaces the list: a sound layout leaves one
        // span per block with data, and a failed one leaves none.
        std::vector<BlockSpan> spans(5);
        EXPECT_EQ(BlockLayout_Check(f, type, c.emptyAllowed, &spans), c.problem);
        EXPECT_EQ(spans.size(), c.spans);
    }
}

// 3000 is 0xBB8, so block 1 covers 0x20000000 to 0x20000BB7; 700 is 0x2BC, so block 2 covers
// 0x20001000 to 0x200012BB. The gap between them and the byte below the first both find nothing.
TEST(BlockLayout, FindNamesTheBlockThatHoldsAnAddress) {
    TempDir dir;
    const BirdFile f = image(dir, {block(0, 0x20000000, 3000), block(0, 0x20001000, 700)});
    std::vector<BlockSpan> spans;
    ASSERT_EQ(BlockLayout_Check(f, BirdFile::BLOCK_TYPE_LOADER, false, &spans), "");
    struct {
        uint32_t address;
        size_t number; // 0: none
    } cases[] = {{0x20000000, 1}, {0x20000BB7, 1}, {0x20000BB8, 0}, {0x20001000, 2},
                 {0x200012BB, 2}, {0x200012BC, 0}, {0x1FFFFFFF, 0}};
    for (const auto& c : cases) {
        const BlockSpan* found = BlockLayout_Find(spans, c.address);
        EXPECT_EQ(found != nullptr ? found->number : 0, c.number) << std::hex << c.address;
    }
}
