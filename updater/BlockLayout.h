// Where the blocks of an image land in the module's memory, checked as a whole before any of them
// is written: a boot loader that is given half an image, or two blocks on the same bytes, leaves
// the module in a state nobody asked for.
//
// Pure functions on a loaded BirdFile; any thread.
#ifndef KORVEL_BLOCKLAYOUT_H
#define KORVEL_BLOCKLAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"

// One block of an image as the memory it covers: [address, address + size).
struct BlockSpan {
    size_t number = 0; // among the blocks of its type, counted from 1 in file order
    uint32_t address = 0;
    uint32_t size = 0; // data bytes after the 4-byte load address
};

// Checks the blocks of `type` (loader or firmware) of `image`: each carries its 4-byte load
// address and, unless `emptyAllowed`, at least one byte after it; none reaches past the end of
// the 32-bit address space; no two overlap. Returns "" and fills `spans` (cleared first; blocks
// without data are not listed) when they are sound, otherwise what is wrong, in words for a
// message ("loader block 2 at 0x20000100 overlaps block 1 at 0x20000000").
std::string BlockLayout_Check(const BirdFile& image, BirdFile::BLOCK_TYPE type, bool emptyAllowed,
                              std::vector<BlockSpan>* spans);

// The block of `spans` that holds `address`; null when none does.
const BlockSpan* BlockLayout_Find(const std::vector<BlockSpan>& spans, uint32_t address);

#endif
