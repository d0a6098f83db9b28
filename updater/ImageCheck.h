// The check of a BIRD file without a module (-C): what the file holds and whether an update or a
// recovery would take it.
//
// The file is read by BirdFile itself (Load, the framing its scan computes, the same queries
// the update and the recovery ask), so whatever those refuse, the check refuses. Nothing is
// written anywhere; the file is never opened when it is not a regular file. Any thread.
#ifndef KORVEL_IMAGECHECK_H
#define KORVEL_IMAGECHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ImageBlockSummary {
    uint8_t type = 0;
    uint8_t flags = 0;
    bool addressed = false; // loader and firmware data begin with their load address
    uint32_t address = 0;
    uint32_t length = 0; // data bytes, the address included
};

struct ImageVerdict {
    bool accepted = false;
    std::string reason; // why not; empty when accepted
};

struct ImageCheck {
    std::string path; // empty for bytes checked in memory
    uint64_t fileBytes = 0;
    bool loaded = false;
    std::string loadProblem; // why it did not load

    // Container and framing, once loaded.
    uint32_t formatVersion = 0;
    uint32_t bodyBytes = 0;
    uint32_t declaredBlocks = 0;
    uint32_t checksum = 0;
    bool recordsWhole = false; // no record runs past the end of the body
    std::string damage;        // why the update's loader would not send the blocks; empty: none
    std::vector<ImageBlockSummary> blocks;

    // The info block.
    bool hasInfo = false;
    uint32_t build = 0;
    std::string version;
    uint32_t serial = 0;
    std::string model;

    // A generic image carries the places of the serial number and must be personalised.
    bool generic = false;
    uint32_t serialOffset = 0;
    uint32_t descriptorOffset = 0;
    bool personalisable = false;

    // The recovery loader (loader blocks that the serial download boot loader runs).
    unsigned loaderBlocks = 0;
    bool hasLoaderStart = false;
    uint32_t loaderStart = 0;

    ImageVerdict update;
    ImageVerdict recovery;

    bool Accepted() const { return update.accepted || recovery.accepted; }
};

// Checks the file at path. With a non-zero serial the image must also be one that module may
// take (a personalised image must name it).
ImageCheck CheckBirdFile(const std::string& path, uint32_t serial);
// The same on a whole file in memory.
ImageCheck CheckBirdData(const unsigned char* bytes, size_t length, uint32_t serial);

// The name of a block type as the reports show it ("loader", "firmware", ..., "unknown").
const char* BlockTypeName(uint8_t type);

#endif
