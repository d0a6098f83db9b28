/*
 * Checks the loader or firmware blocks of a loaded BirdFile together before any is written, and
 * finds which checked span holds a device address. BlockLayout_Check turns each block of one type
 * into a numbered span and stops at the first without an address, empty (unless allowed) or past
 * 2^32. It then sorts a copy by address to find overlaps. `spans` is filled only when every test
 * passes, and BlockLayout_Find searches it.
 */
#include "BlockLayout.h"

#include <algorithm>
#include <cstdio>

namespace {

// Ends are summed in 64 bits so a wrapped sum cannot pass: address 0xFFFFFFF0 with size 0x10 ends
// at exactly 2^32 and passes; size 0x11 fails.
constexpr uint64_t kAddressSpace = uint64_t(1) << 32;

const char* _type_name(BirdFile::BLOCK_TYPE type) {
    // Every type other than loader is named firmware.
    return type == BirdFile::BLOCK_TYPE_LOADER ? "loader" : "firmware";
}

std::string _describe(BirdFile::BLOCK_TYPE type, const BlockSpan& span, const char* what) {
    char text[128];
    snprintf(text, sizeof text, "%s block %zu at 0x%08X %s", _type_name(type), span.number,
             static_cast<unsigned>(span.address), what);
    return text;
}

} // namespace

std::string BlockLayout_Check(const BirdFile& image, BirdFile::BLOCK_TYPE type, bool emptyAllowed,
                              std::vector<BlockSpan>* spans) {
    spans->clear();
    std::vector<BlockSpan> found;
    const std::vector<BirdBlock> blocks = image.FindBlocks(type);
    for (size_t i = 0; i < blocks.size(); ++i) {
        BlockSpan span;
        span.number = i + 1;
        if (!blocks[i].HasAddress()) {
            char text[64];
            snprintf(text, sizeof text, "%s block %zu has no load address", _type_name(type),
                     span.number);
            return text;
        }
        span.address = blocks[i].address;
        span.size = blocks[i].PayloadLength();
        if (span.size == 0) {
            if (!emptyAllowed)
                return _describe(type, span, "holds no data");
            // Empty blocks are left out of the spans, so they neither overlap nor are found.
            continue;
        }
        if (uint64_t(span.address) + span.size > kAddressSpace)
            return _describe(type, span, "runs past the end of the address space");
        found.push_back(span);
    }
    // Sorted by address, each block must end before the next begins.
    std::vector<BlockSpan> sorted = found;
    std::sort(sorted.begin(), sorted.end(),
              [](const BlockSpan& a, const BlockSpan& b) { return a.address < b.address; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        const BlockSpan& before = sorted[i - 1];
        const BlockSpan& after = sorted[i];
        // Once sorted, testing neighbours is enough: a block at 0x1000 of size 0x100 ends at
        // 0x1100, so one starting at 0x1100 passes.
        if (uint64_t(before.address) + before.size <= after.address)
            continue;
        // Named in file order: the later block is the one that would write over the other.
        const BlockSpan& later = before.number > after.number ? before : after;
        const BlockSpan& earlier = before.number > after.number ? after : before;
        char text[128];
        snprintf(text, sizeof text, "%s block %zu at 0x%08X overlaps block %zu at 0x%08X",
                 _type_name(type), later.number, static_cast<unsigned>(later.address),
                 earlier.number, static_cast<unsigned>(earlier.address));
        return text;
    }
    *spans = std::move(found);
    return "";
}

const BlockSpan* BlockLayout_Find(const std::vector<BlockSpan>& spans, uint32_t address) {
    for (const BlockSpan& span : spans)
        if (address >= span.address && uint64_t(address) < uint64_t(span.address) + span.size)
            return &span;
    return nullptr;
}
