// A BIRD firmware file: signature "bird", a 2-byte format version, and a zlib body holding a
// block count, typed blocks (loader, firmware, serial-number offsets, info, loader start) and a
// checksum, all framing big-endian.
//
// A BirdFile reads the file, inflates and indexes the body, answers questions about the build,
// and changes the image in memory only (personalising it with a serial number, unscrambling it
// with a fingerprint). It never writes the file back. Every access stays inside the body: a
// hostile file makes loading fail or yields fewer blocks, never a read or write outside it.
// Diagnostics go to the debug log under DEBUG_BirdFile; only DumpBlocks prints to stdout.
// Movable, not copyable; not shared between threads.
#ifndef KORVEL_BIRDFILE_H
#define KORVEL_BIRDFILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One indexed block: a view into the body of the BirdFile that produced it, valid as long as
// that file (or the file it was moved into) lives. The block record is the one place that
// knows where a loader or firmware block's load address ends and its image begins.
struct BirdBlock {
    // Loader and firmware data begin with their big-endian load address, this long.
    static constexpr uint32_t ADDRESS_BYTES = 4;

    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;  // data bytes, the address bytes of loader and firmware included
    uint32_t address = 0; // load address of loader and firmware blocks, else 0
    unsigned char* data = nullptr;

    // A loader or firmware block that holds its whole load address.
    bool HasAddress() const;
    // The image after the load address: what goes into the module's memory at `address`. Null
    // and 0 for a block without an address.
    unsigned char* Payload() const { return HasAddress() ? data + ADDRESS_BYTES : nullptr; }
    uint32_t PayloadLength() const { return HasAddress() ? length - ADDRESS_BYTES : 0; }
};

class BirdFile {
  public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_TYPE_LOADER = 0,
        BLOCK_TYPE_FIRMWARE = 1,
        BLOCK_TYPE_SERIAL_OFFSETS = 2,
        BLOCK_TYPE_INFO = 4,
        BLOCK_TYPE_LOADER_START = 5,
    };
    static constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264; // "bird"
    static constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;

    // No path, no blocks, no body: the absence of firmware.
    BirdFile();
    // Loads the file; throws std::runtime_error("Failed to load bird data") when Load fails.
    explicit BirdFile(const char* path);
    BirdFile(BirdFile&&) noexcept;
    BirdFile& operator=(BirdFile&&) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    ~BirdFile();

    // Reads, inflates and indexes the file at the stored path. A body whose block count or size
    // does not add up still loads with the blocks found (the mismatch is logged).
    bool Load();
    // The same on a whole file already in memory (the path is left as it is).
    bool LoadData(const unsigned char* bytes, unsigned long length);
    // Inflates a zlib stream into the owned body: at most eight times its compressed length,
    // and at most 16 MiB (firmware images are far smaller).
    bool DecompressData(const unsigned char* data, unsigned long length);
    // Indexes the block records of an inflated body; false on a size or count mismatch (the
    // blocks found are kept). A body other than the owned one is copied in first, so blocks
    // always point into the owned body. Damage() tells afterwards whether the blocks may be sent.
    bool ScanBlocks(const unsigned char* data, unsigned size);
    // Serial-number and descriptor offsets from the first serial-offsets block of 8 bytes or
    // more; false when there is none.
    bool FindSerialNumberOffsets();
    // Cheap check without inflating: the first 6 bytes are "bird" and two non-zero bytes.
    static bool VerifyFile(const char* path);
    // The same test on the first bytes of a file in memory.
    static bool VerifyHeader(const unsigned char* bytes, unsigned long length);

    // The version text GetVersion would give after loading the file, found with a small fixed
    // amount of memory: the body is inflated piece by piece and only its info block is kept.
    // Empty when the file would not load or has no info block.
    static std::string ReadVersion(const char* path);

    // Copies of all blocks of the type, in file order.
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    // Where the ROM starts the loader: the big-endian word of the first loader-start block.
    // False (*entry 0) when there is no such block or it holds fewer than 4 bytes.
    bool LoaderStart(uint32_t* entry) const;
    // Some firmware block holds the `count` bytes at device address `at` whole.
    bool FirmwareHolds(uint32_t at, uint32_t count) const;
    // Info fields, from the first info block of 64 bytes or more; 0 or "" without one.
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    uint32_t GetSerialNumber() const;
    // The model field without its trailing spaces; "" without an info block.
    std::string GetModel() const;
    bool ValidateSerialNumber(unsigned serial) const;
    // The model field (trailing spaces removed) begins with model; false without info block.
    bool ValidateModel(const char* model) const;
    // The pattern occurs in a firmware block (address bytes included).
    bool ValidateData(unsigned char* pattern, unsigned count);

    // Why the blocks of the last scan must not be sent, in words for the user ("block 3 runs
    // past the end of the file"); empty when every record lies whole in the body, the 4-byte
    // checksum follows the last one, and every loader and firmware block holds its 4-byte
    // address. A declared block count higher than the records found is no damage: stored
    // files carry such counts. Empty for an object that scanned nothing.
    const std::string& Damage() const { return _damage; }

    // Why `serial` cannot be written into this generic image, in words for the user; empty when
    // ReplaceSerialNumber(serial) would write every place the image names. Reasons: the
    // placeholder serial number (kPlaceholderSerial, aDefs.h), no firmware block, no place named
    // (both offsets 0 or no usable offsets block), a named place that no firmware block holds
    // whole.
    std::string SerialPlaceProblem(unsigned serial) const;
    // Writes the serial number into the serial-number word and the descriptor text of every
    // firmware block that holds them. False, with nothing written, when SerialPlaceProblem
    // names a reason.
    bool ReplaceSerialNumber(unsigned serial);
    // Unscrambles (or, called again, scrambles) the firmware images with a four-word key.
    // False only for a null key.
    bool DecodeFirmwareBlocks(const unsigned* key);
    // Recomputes vector-table word 7 of every firmware block loaded at address 0.
    bool ReplaceVectorChecksum();
    // Hex and text dump of all blocks of the type on standard output.
    bool DumpBlocks(BLOCK_TYPE type);

    const std::string& Path() const { return _path; }
    uint32_t Signature() const { return _signature; }
    uint32_t FormatVersion() const { return _formatVersion; }
    uint32_t Checksum() const { return _checksum; }
    uint32_t BlockCount() const { return _blockCount; }
    // The block count the body declares (0 when it is too short to hold one).
    uint32_t DeclaredBlockCount() const { return _declaredBlocks; }
    // There is an info block of 64 bytes or more (what the info queries read).
    bool HasInfo() const { return _info() != nullptr; }
    const std::vector<BirdBlock>& Blocks() const { return _blocks; }
    bool HasSerialOffsets() const { return _hasSerialOffsets; }
    uint32_t SerialNumberOffset() const { return _serialOffset; }
    uint32_t DescriptorOffset() const { return _descriptorOffset; }
    const unsigned char* Body() const { return _body.get(); }
    uint32_t BodySize() const { return _bodySize; }
    // The last scan met no record that runs past the end of the body (its header or its data
    // cut short); a body whose declared count alone is off still counts as whole.
    bool RecordsWhole() const { return _recordsWhole; }

  private:
    // The first info block of 64 bytes or more; null without one.
    const BirdBlock* _info() const;
    // Makes data the owned body (copying it in unless it already is); false without memory.
    bool _adoptBody(const unsigned char* data, unsigned size);
    // The firmware blocks that hold `count` bytes at device address `at` whole.
    std::vector<const BirdBlock*> _imagesHolding(uint32_t at, uint32_t count) const;

    std::string _path;
    uint32_t _signature = 0;
    uint32_t _formatVersion = 0;
    uint32_t _checksum = 0;
    uint32_t _blockCount = 0;
    uint32_t _declaredBlocks = 0;
    std::vector<BirdBlock> _blocks;
    bool _hasSerialOffsets = false;
    uint32_t _serialOffset = 0;
    uint32_t _descriptorOffset = 0;
    std::unique_ptr<unsigned char[]> _body;
    uint32_t _bodySize = 0;
    std::string _damage; // see Damage()
    bool _recordsWhole = false;
};

#endif
