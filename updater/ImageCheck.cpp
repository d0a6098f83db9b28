/*
 * Inspects a BIRD image, from a path or from bytes in memory, and fills an ImageCheck with its
 * framing, blocks, info fields and two verdicts. Each entry point first rules out what cannot be
 * loaded, then lets BirdFile load it. _describe copies what the loaded image reports, and _judge
 * turns that into the update and recovery verdicts. An image that fails to load still passes
 * through _judge, so both verdicts carry the load problem as their reason.
 */
#include "ImageCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "BirdFile.h"
#include "StoreIO.h"

namespace {

constexpr uint32_t kSerialWordBytes = 4;
constexpr uint32_t kDescriptorBytes = 16; // eight 16-bit characters

// Eight upper-case hex digits with leading zeros: 0x1A2B gives "00001A2B".
std::string _hex8(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Why the personalisation the update does would not give this module its serial number; empty
// when it would.
std::string _personaliseProblem(BirdFile& image) {
    // An offset of zero means the image names no such place, so each place is checked only when
    // non-zero; a generic image needs at least one of the two.
    const uint32_t s = image.SerialNumberOffset(), d = image.DescriptorOffset();
    if (s == 0 && d == 0)
        return "it names no place for the serial number";
    if (s != 0 && !image.FirmwareHolds(s, kSerialWordBytes))
        return "its serial-number place 0x" + _hex8(s) + " lies in no firmware block";
    if (d != 0 && !image.FirmwareHolds(d, kDescriptorBytes))
        return "its descriptor place 0x" + _hex8(d) + " lies in no firmware block";
    // The update's own step, on this copy only.
    if (!image.ReplaceSerialNumber(0))
        return "the update could not write a serial number into it";
    return "";
}

// The refusals that an update and a recovery share; empty when none applies.
std::string _imageProblem(const ImageCheck& c, uint32_t serial) {
    // The first check that applies is the only reason reported, in this order: load, framing,
    // blocks, damage, then the module's serial.
    if (!c.loaded)
        return c.loadProblem;
    if (!c.recordsWhole)
        return "a block runs past the end of the body (the file is cut short)";
    if (c.blocks.empty())
        return "it holds no blocks";
    unsigned firmware = 0;
    // Counts firmware blocks while checking that each loader and firmware block can hold its load
    // address; blocks are numbered from 1, so index 0 is reported as block 1.
    for (size_t i = 0; i < c.blocks.size(); ++i) {
        const ImageBlockSummary& b = c.blocks[i];
        if (b.type == BirdFile::BLOCK_TYPE_FIRMWARE)
            ++firmware;
        if ((b.type == BirdFile::BLOCK_TYPE_LOADER || b.type == BirdFile::BLOCK_TYPE_FIRMWARE) &&
            !b.addressed)
            return "block " + std::to_string(i + 1) + " (" + BlockTypeName(b.type) + ") holds " +
                   std::to_string(b.length) + " bytes, less than its 4-byte load address";
    }
    if (firmware == 0)
        return "it carries no firmware block";
    // Whatever else the update's own whole-image check refuses.
    if (!c.damage.empty())
        return "it is damaged: " + c.damage;
    // A zero serial means no module was named, and a generic image names none, so only a
    // personalised image is compared: image 00001234 checked for module 00005678 is refused.
    if (serial != 0 && !c.generic && c.serial != serial)
        return "it is made for module " + _hex8(c.serial) + ", not for " + _hex8(serial);
    return "";
}

void _judge(ImageCheck& c, uint32_t serial, const std::string& personaliseProblem) {
    std::string problem = _imageProblem(c, serial);
    // Both verdicts start from the shared refusal, so an image that fails it, or did not load, is
    // refused for both with the same reason; only an image that passes gets the checks each path
    // adds.
    std::string update = problem, recovery = problem;
    if (problem.empty()) {
        // The update compares the module's model (and a personalised image's serial number)
        // with the info block.
        if (!c.hasInfo)
            update = "it has no info block, so no module's model can be checked against it";
        else if (c.generic && !personaliseProblem.empty())
            update = "it is a generic image that cannot be personalised: " + personaliseProblem;
        if (c.generic)
            recovery = "it is a generic image; recovery takes only an image made for one module";
    }
    c.update = {update.empty(), update};
    c.recovery = {recovery.empty(), recovery};
}

void _describe(ImageCheck& c, BirdFile& image, uint32_t serial) {
    c.loaded = true;
    c.formatVersion = image.FormatVersion();
    c.bodyBytes = image.BodySize();
    c.declaredBlocks = image.DeclaredBlockCount();
    c.checksum = image.Checksum();
    c.recordsWhole = image.RecordsWhole();
    c.damage = image.Damage();
    for (const BirdBlock& b : image.Blocks()) {
        ImageBlockSummary s;
        s.type = b.type;
        s.flags = b.flags;
        s.addressed = b.HasAddress();
        s.address = b.address;
        s.length = b.length;
        c.blocks.push_back(s);
        if (b.type == BirdFile::BLOCK_TYPE_LOADER)
            ++c.loaderBlocks;
    }
    c.hasLoaderStart = image.LoaderStart(&c.loaderStart);
    c.hasInfo = image.HasInfo();
    c.build = image.GetBuild();
    c.version = image.GetVersion();
    c.serial = image.GetSerialNumber();
    c.model = image.GetModel();
    c.generic = image.HasSerialOffsets();
    c.serialOffset = image.SerialNumberOffset();
    c.descriptorOffset = image.DescriptorOffset();
    // Personalisation writes a serial number into this in-memory image, so it runs after every
    // field above has been copied, and the summary shows the image as loaded.
    const std::string personaliseProblem = c.generic ? _personaliseProblem(image) : "";
    c.personalisable = c.generic && personaliseProblem.empty();
    _judge(c, serial, personaliseProblem);
}

const char* const kNoSignature =
    "it does not begin with the BIRD signature \"bird\" and a format version";
const char* const kNoBody =
    "its compressed body does not inflate (damaged, cut short, or larger than any image)";

} // namespace

const char* BlockTypeName(uint8_t type) {
    switch (type) {
    case BirdFile::BLOCK_TYPE_LOADER:
        return "loader";
    case BirdFile::BLOCK_TYPE_FIRMWARE:
        return "firmware";
    case BirdFile::BLOCK_TYPE_SERIAL_OFFSETS:
        return "serial offsets";
    case BirdFile::BLOCK_TYPE_INFO:
        return "info";
    case BirdFile::BLOCK_TYPE_LOADER_START:
        return "loader start";
    default:
        return "unknown";
    }
}

ImageCheck CheckBirdData(const unsigned char* bytes, size_t length, uint32_t serial) {
    ImageCheck c;
    c.fileBytes = length;
    BirdFile image;
    // The signature is checked before LoadData so that data without it gets kNoSignature rather
    // than the inflate message.
    if (!BirdFile::VerifyHeader(bytes, length)) {
        c.loadProblem = kNoSignature;
    } else if (!image.LoadData(bytes, length)) {
        c.loadProblem = kNoBody;
    } else {
        _describe(c, image, serial);
        return c;
    }
    _judge(c, serial, "");
    return c;
}

ImageCheck CheckBirdFile(const std::string& path, uint32_t serial) {
    ImageCheck c;
    c.path = path;
    struct stat st {};
    // stat follows symbolic links, so a link to a readable regular file is checked as that file; a
    // folder, FIFO or device is refused here, before BirdFile ever opens it.
    if (stat(path.c_str(), &st) != 0) {
        c.loadProblem = std::string("it cannot be found: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        c.loadProblem = S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a file";
    } else if (access(path.c_str(), R_OK) != 0) {
        c.loadProblem = std::string("it cannot be read: ") + strerror(errno);
    } else {
        c.fileBytes = static_cast<uint64_t>(st.st_size);
        // The store's test, then the loader every update and recovery uses.
        if (!BirdFile::VerifyFile(path.c_str())) {
            c.loadProblem = kNoSignature;
        } else {
            // The BirdFile constructor reports a failed load by throwing runtime_error, which
            // becomes kNoBody; other exception types pass to the caller.
            try {
                BirdFile image(path.c_str());
                _describe(c, image, serial);
                return c;
            } catch (const std::runtime_error&) {
                c.loadProblem = kNoBody;
            }
        }
    }
    _judge(c, serial, "");
    return c;
}
