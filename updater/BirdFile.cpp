#include "BirdFile.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <zlib.h>

#include "Log.h"
#include "StoreIO.h"
#include "aByteOrder.h"
#include "aDefs.h"
#include "aFile.h"

namespace {

// ---- Wire records of the file --------------------------------------------------------------
// Each record is declared once as its bytes, with its offsets checked here; the numbers in it
// are read only through aByteOrder.h, so neither alignment nor host byte order matters. The
// framing is big-endian. Nothing in this program writes BIRD files, so there is no pack side.

// File header; the zlib stream of the body follows it.
struct HeaderWire {
    uint8_t signature[4];     // "bird"
    uint8_t formatVersion[2]; // big-endian, 01 01 today
};
static_assert(sizeof(HeaderWire) == 6, "file header");
static_assert(offsetof(HeaderWire, formatVersion) == 4, "formatVersion");

// The inflated body: a block count (big-endian 32 bits), the records, the file checksum.
constexpr uint32_t kCountSize = 4;
constexpr uint32_t kChecksumSize = 4;

// Block record header; the data bytes follow it.
struct RecordWire {
    uint8_t typeFlags; // type in the low five bits, flags in the high three
    uint8_t length[4]; // data bytes, big-endian
};
static_assert(sizeof(RecordWire) == 5, "record header");
static_assert(offsetof(RecordWire, length) == 1, "length");

constexpr uint32_t kAddressSize = BirdBlock::ADDRESS_BYTES;

// The places personalising writes: the serial number as a little-endian word, and its eight
// digits in the low bytes of eight 16-bit characters.
constexpr uint32_t kSerialWordBytes = 4;
constexpr uint32_t kDescriptorBytes = 16;

// Data of a serial-offsets block: two big-endian device addresses.
struct OffsetsWire {
    uint8_t serialOffset[4];
    uint8_t descriptorOffset[4];
};
static_assert(sizeof(OffsetsWire) == 8, "serial offsets");
static_assert(offsetof(OffsetsWire, descriptorOffset) == 4, "descriptorOffset");

// Data of an info block: four text fields of 16 characters, padded with spaces.
struct InfoWire {
    char build[16];   // decimal digits
    char version[16]; // such as 2.10.1
    char serial[16];  // the first 8 characters are hexadecimal digits
    char model[16];
};
static_assert(sizeof(InfoWire) == 64, "info block");
static_assert(offsetof(InfoWire, version) == 16, "version");
static_assert(offsetof(InfoWire, serial) == 32, "serial");
static_assert(offsetof(InfoWire, model) == 48, "model");

// The info fields as the queries use them.
struct InfoFields {
    uint32_t build = 0;
    std::string version;
    uint32_t serial = 0;
    std::string model;
};

// The vector table at the start of an image loaded at 0: eight little-endian words, the last
// of which makes the sum of words 0 to 4, 6 and 7 zero.
constexpr uint32_t kVectorBytes = 32;
constexpr uint32_t kVectorChecksumAt = 28;
constexpr unsigned long kInflateFactor = 8;
// The largest inflated body accepted. Firmware images are far smaller; a crafted file must
// not make a listing or an update take hundreds of megabytes.
constexpr unsigned long kMaxBodyBytes = 16ul << 20;
// The largest file accepted: a header and a body that inflates to at most kMaxBodyBytes, with
// room for what deflate adds to data it cannot compress.
constexpr unsigned long kMaxFileBytes = kMaxBodyBytes + kMaxBodyBytes / 256 + 1024;
// The piece in which ReadVersion reads and inflates a file.
constexpr unsigned long kPieceBytes = 64ul << 10;

// How far a compressed body of length bytes may inflate.
unsigned long _inflateCapacity(unsigned long length) {
    return length > kMaxBodyBytes / kInflateFactor ? kMaxBodyBytes : length * kInflateFactor;
}

// A record copied out of the bytes at `at`, which the caller has checked to hold it whole.
template <typename Wire> Wire _wire(const unsigned char* at) {
    Wire w;
    memcpy(&w, at, sizeof w);
    return w;
}

// Type, flags and length of the record header at `at`; no data, no address yet.
BirdBlock _unpackRecord(const unsigned char* at) {
    const RecordWire w = _wire<RecordWire>(at);
    BirdBlock block;
    block.type = w.typeFlags & BirdFile::BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((w.typeFlags & BirdFile::BIRD_FILE_FLAG_MASK) >> 5);
    block.length = aByteOrder_GetBE32(w.length);
    return block;
}

// A text field cut to at most max characters and at the first NUL.
std::string _text(const char* field, size_t max) { return std::string(field, strnlen(field, max)); }

// The digits at the start of the field in the given base (10 or 16), up to max characters, cut
// to 32 bits. Reading stops at the first other character: no blanks, signs or "0x" first.
uint32_t _digits(const char* field, size_t max, unsigned base) {
    uint32_t value = 0;
    for (size_t i = 0; i < max; ++i) {
        const char c = field[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            break;
        value = value * base + digit;
    }
    return value;
}

InfoFields _unpackInfo(const unsigned char* at) {
    const InfoWire w = _wire<InfoWire>(at);
    InfoFields info;
    // The 16th character of build and version is not part of them.
    info.build = _digits(w.build, 15, 10);
    info.version = _text(w.version, 15);
    info.version = info.version.substr(0, info.version.find(' '));
    info.serial = _digits(w.serial, 8, 16);
    info.model = _text(w.model, sizeof w.model);
    while (!info.model.empty() && info.model.back() == ' ')
        info.model.pop_back();
    return info;
}

bool _isImage(const BirdBlock& b) {
    return b.type == BirdFile::BLOCK_TYPE_FIRMWARE && b.HasAddress();
}

// Where a scan of the inflated body stands.
struct ScanCursor {
    uint64_t pos;      // the next unread byte
    int64_t remaining; // bytes the framing has not accounted for yet
    bool complete;     // no record ran past the end of the body
};

// Unpacks the record at the cursor into *block and moves past it. False when no record is
// left, or when its header or data would run past the body (the scan is then incomplete).
bool _nextBlock(unsigned char* body, unsigned size, ScanCursor& cursor, BirdBlock* block) {
    if (cursor.remaining <= kChecksumSize || cursor.pos >= size)
        return false;
    if (cursor.pos + sizeof(RecordWire) > size) {
        cursor.complete = false;
        return false;
    }
    *block = _unpackRecord(body + cursor.pos);
    const uint64_t start = cursor.pos + sizeof(RecordWire);
    if (block->length > size - start) {
        cursor.complete = false;
        return false;
    }
    block->data = body + start;
    if (block->HasAddress())
        block->address = aByteOrder_GetBE32(block->data);
    cursor.pos = start + block->length;
    cursor.remaining -= int64_t(sizeof(RecordWire)) + int64_t(block->length);
    return true;
}

void _logBlock(const BirdBlock& block) {
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             static_cast<int>(block.length));
    if (block.type != BirdFile::BLOCK_TYPE_INFO || block.length < sizeof(InfoWire))
        return;
    const InfoWire w = _wire<InfoWire>(block.data);
    for (const char* field : {w.build, w.version, w.serial, w.model})
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", field);
}

// The file checksum after the last record, when the records ended whole and it is there; a
// missing checksum counts against the size.
void _readChecksum(const unsigned char* body, unsigned size, ScanCursor& cursor,
                   uint32_t* checksum) {
    if (cursor.complete && cursor.remaining >= kChecksumSize &&
        cursor.pos + kChecksumSize <= size) {
        *checksum = aByteOrder_GetBE32(body + cursor.pos);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", *checksum);
        cursor.remaining -= kChecksumSize;
    } else if (cursor.remaining == 0) {
        cursor.remaining = -int64_t(kChecksumSize);
    }
}

void _logSizeMismatch(int64_t remaining) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(remaining));
}

// True when the records and the checksum used the body exactly and the count was right; each
// mismatch is logged.
bool _framingAddsUp(int64_t remaining, uint32_t found, uint32_t declared) {
    bool ok = true;
    if (remaining != 0) {
        _logSizeMismatch(remaining);
        ok = false;
    }
    if (found != declared) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(found), static_cast<int>(declared));
        ok = false;
    }
    return ok;
}

// What keeps the blocks of a scanned body from being sent, in words for the user; "" when
// nothing does. A record cut by the end of the body would send a part of a block as if it were
// all of it; a loader or firmware block without its whole address has no place to go.
std::string _damageOf(const ScanCursor& cursor, const std::vector<BirdBlock>& blocks) {
    char text[96];
    if (!cursor.complete) {
        snprintf(text, sizeof text, "block %zu runs past the end of the file", blocks.size() + 1);
        return text;
    }
    if (cursor.remaining != 0)
        return "the file ends before its checksum";
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& b = blocks[i];
        if ((b.type == BirdFile::BLOCK_TYPE_LOADER || b.type == BirdFile::BLOCK_TYPE_FIRMWARE) &&
            !b.HasAddress()) {
            snprintf(text, sizeof text, "block %zu (%s) is shorter than its 4-byte address", i + 1,
                     b.type == BirdFile::BLOCK_TYPE_LOADER ? "loader" : "firmware");
            return text;
        }
    }
    return "";
}

// Opens a BIRD file for reading and finds its size, with the log lines of each failure. Only
// a regular file is opened: a FIFO in its place would block the reader for ever. Null when
// the file is missing, cannot be opened, or is larger than any image.
aFileRef _openBird(const char* path, unsigned long* size) {
    *size = 0;
    if (!aFile_Exists(path)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        return nullptr;
    }
    auto file =
        StorePathKind(path) == PathKind::REGULAR_FILE ? aFile_Open(path, aFileModeRead) : nullptr;
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return nullptr;
    }
    aErr e = aFile_GetSize(file, size);
    if (e != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                 static_cast<int>(e), path);
        (void)aFile_Close(&file);
        return nullptr;
    }
    // A body that could not inflate within the bound is refused before it is read.
    if (*size > kMaxFileBytes) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        (void)aFile_Close(&file);
        return nullptr;
    }
    return file;
}

// Follows the block records through an inflated body that arrives in pieces and keeps the
// data of the first info block, as ScanBlocks and GetVersion would find it.
class InfoFinder {
  public:
    void take(const unsigned char* piece, unsigned long length) {
        for (unsigned long i = 0; i < length; ++i, ++_at)
            _byte(piece[i]);
    }
    // The info block, once the body is known to hold all of it.
    const unsigned char* info() const { return _found && _infoEnd <= _at ? _info : nullptr; }

  private:
    void _byte(unsigned char b) {
        if (_found) {
            if (_at >= _infoStart && _at < _infoStart + sizeof _info)
                _info[_at - _infoStart] = b;
            return;
        }
        if (_at < _record || _at >= _record + sizeof(RecordWire))
            return; // block data (or the count before the first record)
        _header[_at - _record] = b;
        if (_at + 1 < _record + sizeof(RecordWire))
            return;
        const BirdBlock block = _unpackRecord(_header);
        const uint64_t start = _record + sizeof(RecordWire);
        if (block.type == BirdFile::BLOCK_TYPE_INFO && block.length >= sizeof(InfoWire)) {
            _found = true;
            _infoStart = start;
            _infoEnd = start + block.length;
        }
        _record = start + block.length;
    }

    uint64_t _at = 0;              // offset in the body of the next byte
    uint64_t _record = kCountSize; // offset of the record header being read
    unsigned char _header[sizeof(RecordWire)] = {};
    bool _found = false;
    uint64_t _infoStart = 0, _infoEnd = 0;
    unsigned char _info[sizeof(InfoWire)] = {};
};

// The next piece of the compressed body; false when the file ends before the stream does.
bool refill(aFileRef file, unsigned char* in, z_stream& z) {
    unsigned long got = 0;
    if (aFile_Read(file, in, kPieceBytes, &got) != aErrNone || got == 0)
        return false;
    z.next_in = in;
    z.avail_in = static_cast<uInt>(got);
    return true;
}

// Inflates piece by piece into the finder until the stream ends (true) or fails (*rc: why),
// never past `capacity` bytes in all (more than the one-shot inflate would take).
bool inflateAll(aFileRef file, z_stream& z, unsigned char* in, unsigned char* out,
                unsigned long capacity, InfoFinder& finder, int* rc) {
    unsigned long total = 0;
    bool needInput = true; // the last call had room left: it took all the input it could
    while (*rc == Z_OK) {
        if (needInput && z.avail_in == 0 && !refill(file, in, z))
            break;
        z.next_out = out;
        z.avail_out = static_cast<uInt>(kPieceBytes);
        const int step = inflate(&z, Z_NO_FLUSH);
        const unsigned long produced = kPieceBytes - z.avail_out;
        total += produced;
        if (total > capacity)
            break;
        finder.take(out, produced);
        if (step == Z_STREAM_END)
            return true;
        if (step != Z_OK && !(step == Z_BUF_ERROR && z.avail_in == 0))
            *rc = step;
        needInput = z.avail_out != 0;
    }
    if (*rc == Z_OK)
        *rc = Z_BUF_ERROR;
    return false;
}

// Inflates the body that follows the header of an open file in pieces, handing each to the
// finder. False, with Load's log line, where Load would fail to inflate the same file.
bool inflatePieces(aFileRef file, unsigned long size, InfoFinder& finder) {
    std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[kPieceBytes]);
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[kPieceBytes]);
    z_stream z{};
    int rc = in && out ? inflateInit(&z) : Z_MEM_ERROR;
    const unsigned long capacity = _inflateCapacity(size - sizeof(HeaderWire));
    const bool ended =
        rc == Z_OK && inflateAll(file, z, in.get(), out.get(), capacity, finder, &rc);
    if (in && out)
        (void)inflateEnd(&z);
    if (!ended) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        return false;
    }
    return true;
}

} // namespace

bool BirdBlock::HasAddress() const {
    return (type == BirdFile::BLOCK_TYPE_LOADER || type == BirdFile::BLOCK_TYPE_FIRMWARE) &&
           length >= ADDRESS_BYTES;
}

BirdFile::BirdFile() = default;
BirdFile::BirdFile(BirdFile&&) noexcept = default;
BirdFile& BirdFile::operator=(BirdFile&&) noexcept = default;
BirdFile::~BirdFile() = default;

BirdFile::BirdFile(const char* path) : _path(path ? path : "") {
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::Load() {
    const char* path = _path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    unsigned long size = 0;
    auto file = _openBird(path, &size);
    if (file == nullptr)
        return false;
    std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[size ? size : 1]);
    unsigned long got = 0;
    aErr e = raw ? aFile_Read(file, raw.get(), size, &got) : aErrMemory;
    (void)aFile_Close(&file);
    if (e != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(e), path);
        return false;
    }
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path, static_cast<size_t>(got), static_cast<size_t>(size));
        return false;
    }
    return LoadData(raw.get(), size);
}

bool BirdFile::LoadData(const unsigned char* bytes, unsigned long length) {
    if (bytes == nullptr || length <= sizeof(HeaderWire))
        return false;
    const HeaderWire header = _wire<HeaderWire>(bytes);
    _signature = aByteOrder_GetBE32(header.signature);
    _formatVersion = aByteOrder_GetBE16(header.formatVersion);
    if (!DecompressData(bytes + sizeof(HeaderWire), length - sizeof(HeaderWire)))
        return false;
    (void)ScanBlocks(_body.get(), _bodySize);
    _hasSerialOffsets = !FindBlocks(BLOCK_TYPE_SERIAL_OFFSETS).empty();
    (void)FindSerialNumberOffsets();
    return true;
}

bool BirdFile::DecompressData(const unsigned char* data, unsigned long length) {
    _body.reset();
    _bodySize = 0;
    _blocks.clear();
    _blockCount = 0;
    _declaredBlocks = 0;
    _damage.clear();
    // The inflated body may be at most eight times the compressed one, and no larger than any
    // firmware image.
    if (data == nullptr || length == 0 || length > 0xFFFFFFFFul / kInflateFactor) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_DATA_ERROR);
        return false;
    }
    uLongf capacity = _inflateCapacity(length);
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[capacity]);
    int rc = out ? uncompress(out.get(), &capacity, data, length) : Z_MEM_ERROR;
    if (rc != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        return false;
    }
    _body = std::move(out);
    _bodySize = static_cast<uint32_t>(capacity);
    return true;
}

bool BirdFile::ScanBlocks(const unsigned char* data, unsigned size) {
    if (!_adoptBody(data, size))
        return false;
    _blocks.clear();
    _blockCount = 0;
    _checksum = 0;
    _damage.clear();
    _recordsWhole = false;
    _declaredBlocks = 0;
    unsigned char* body = _body.get();
    if (body == nullptr || size < kCountSize) {
        _logSizeMismatch(size);
        _damage = "the file ends before its block count";
        return false;
    }
    const uint32_t declared = aByteOrder_GetBE32(body);
    _declaredBlocks = declared;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    ScanCursor cursor{kCountSize, int64_t(size) - kCountSize, true};
    BirdBlock block;
    while (_nextBlock(body, size, cursor, &block)) {
        _logBlock(block);
        ++_blockCount;
        _blocks.push_back(block);
    }
    _readChecksum(body, size, cursor, &_checksum);
    _damage = _damageOf(cursor, _blocks);
    _recordsWhole = cursor.complete;
    return _framingAddsUp(cursor.remaining, _blockCount, declared);
}

bool BirdFile::_adoptBody(const unsigned char* data, unsigned size) {
    if (data == _body.get())
        return true;
    _body.reset(new (std::nothrow) unsigned char[size ? size : 1]);
    _bodySize = 0;
    if (!_body)
        return false;
    if (size)
        memcpy(_body.get(), data, size);
    _bodySize = size;
    return true;
}

bool BirdFile::FindSerialNumberOffsets() {
    for (const BirdBlock& b : _blocks) {
        if (b.type != BLOCK_TYPE_SERIAL_OFFSETS || b.length < sizeof(OffsetsWire))
            continue;
        const OffsetsWire offsets = _wire<OffsetsWire>(b.data);
        _serialOffset = aByteOrder_GetBE32(offsets.serialOffset);
        _descriptorOffset = aByteOrder_GetBE32(offsets.descriptorOffset);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 static_cast<int>(_serialOffset), static_cast<int>(_descriptorOffset));
        return true;
    }
    return false;
}

bool BirdFile::VerifyFile(const char* path) {
    auto file =
        StorePathKind(path) == PathKind::REGULAR_FILE ? aFile_Open(path, aFileModeRead) : nullptr;
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 path ? path : "");
        return false;
    }
    unsigned char bytes[sizeof(HeaderWire)] = {};
    unsigned long got = 0;
    aErr e = aFile_Read(file, bytes, sizeof(bytes), &got);
    (void)aFile_Close(&file);
    return e == aErrNone && VerifyHeader(bytes, got);
}

bool BirdFile::VerifyHeader(const unsigned char* bytes, unsigned long length) {
    if (bytes == nullptr || length < sizeof(HeaderWire))
        return false;
    const HeaderWire header = _wire<HeaderWire>(bytes);
    // The version is not compared with BIRD_FILE_VERSION: any two non-zero bytes pass.
    return memcmp(header.signature, "bird", 4) == 0 && header.formatVersion[0] != 0 &&
           header.formatVersion[1] != 0;
}

std::string BirdFile::ReadVersion(const char* path) {
    if (path == nullptr)
        return "";
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    unsigned long size = 0;
    auto file = _openBird(path, &size);
    if (file == nullptr)
        return "";
    unsigned char header[sizeof(HeaderWire)];
    unsigned long got = 0;
    InfoFinder finder;
    const bool inflated = size > sizeof(HeaderWire) &&
                          aFile_Read(file, header, sizeof header, &got) == aErrNone &&
                          got == sizeof header && inflatePieces(file, size, finder);
    (void)aFile_Close(&file);
    const unsigned char* info = inflated ? finder.info() : nullptr;
    return info ? _unpackInfo(info).version : "";
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : _blocks)
        if (b.type == type)
            found.push_back(b);
    return found;
}

bool BirdFile::LoaderStart(uint32_t* entry) const {
    *entry = 0;
    for (const BirdBlock& b : _blocks) {
        if (b.type != BLOCK_TYPE_LOADER_START)
            continue;
        if (b.length < kAddressSize)
            return false;
        *entry = aByteOrder_GetBE32(b.data);
        return true;
    }
    return false;
}

bool BirdFile::FirmwareHolds(uint32_t at, uint32_t count) const {
    return !_imagesHolding(at, count).empty();
}

const BirdBlock* BirdFile::_info() const {
    for (const BirdBlock& b : _blocks)
        if (b.type == BLOCK_TYPE_INFO && b.length >= sizeof(InfoWire))
            return &b;
    return nullptr;
}

uint32_t BirdFile::GetBuild() const {
    const BirdBlock* info = _info();
    return info ? _unpackInfo(info->data).build : 0;
}

std::string BirdFile::GetVersion() const {
    const BirdBlock* info = _info();
    return info ? _unpackInfo(info->data).version : "";
}

uint32_t BirdFile::GetSerialNumber() const {
    const BirdBlock* info = _info();
    return info ? _unpackInfo(info->data).serial : 0;
}

std::string BirdFile::GetModel() const {
    const BirdBlock* info = _info();
    return info ? _unpackInfo(info->data).model : "";
}

bool BirdFile::ValidateSerialNumber(unsigned serial) const { return GetSerialNumber() == serial; }

bool BirdFile::ValidateModel(const char* model) const {
    const BirdBlock* info = _info();
    if (info == nullptr || model == nullptr)
        return false;
    const std::string field = _unpackInfo(info->data).model;
    if (field.compare(0, strlen(model), model) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
    return true;
}

bool BirdFile::ValidateData(unsigned char* pattern, unsigned count) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", _path.c_str());
    bool found = false;
    if (pattern != nullptr && count != 0) {
        for (const BirdBlock& b : _blocks) {
            if (b.type != BLOCK_TYPE_FIRMWARE || b.length < count)
                continue;
            // Every start position at which the whole pattern fits, the last one included.
            for (uint32_t i = 0; i <= b.length - count; ++i) {
                if (memcmp(b.data + i, pattern, count) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

std::vector<const BirdBlock*> BirdFile::_imagesHolding(uint32_t at, uint32_t count) const {
    std::vector<const BirdBlock*> holding;
    for (const BirdBlock& b : _blocks) {
        // Device addresses [A, A + L - 4) lie at data offsets [4, L).
        const uint64_t a = b.address;
        if (_isImage(b) && a <= at && uint64_t(at) + count <= a + b.PayloadLength())
            holding.push_back(&b);
    }
    return holding;
}

std::string BirdFile::SerialPlaceProblem(unsigned serial) const {
    if (serial == kPlaceholderSerial)
        return "it stands for a module without a serial number";
    if (FindBlocks(BLOCK_TYPE_FIRMWARE).empty())
        return "the image holds no firmware block";
    if (_serialOffset == 0 && _descriptorOffset == 0)
        return "the image names no place for it";
    char text[96];
    if (_serialOffset != 0 && _imagesHolding(_serialOffset, kSerialWordBytes).empty()) {
        snprintf(text, sizeof text, "its place 0x%08X lies outside every firmware block",
                 _serialOffset);
        return text;
    }
    if (_descriptorOffset != 0 && _imagesHolding(_descriptorOffset, kDescriptorBytes).empty()) {
        snprintf(text, sizeof text, "its text at 0x%08X lies outside every firmware block",
                 _descriptorOffset);
        return text;
    }
    return "";
}

bool BirdFile::ReplaceSerialNumber(unsigned serial) {
    const std::string problem = SerialPlaceProblem(serial);
    if (!problem.empty()) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: serial number %08X not written: %s\n", serial,
                 problem.c_str());
        return false;
    }
    char digits[9];
    snprintf(digits, sizeof(digits), "%08X", serial);
    if (_serialOffset != 0) {
        for (const BirdBlock* b : _imagesHolding(_serialOffset, kSerialWordBytes)) {
            unsigned char* word = b->Payload() + (_serialOffset - b->address);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                     aByteOrder_GetLE32(word), serial);
            aByteOrder_PutLE32(word, serial);
        }
    }
    if (_descriptorOffset != 0) {
        for (const BirdBlock* b : _imagesHolding(_descriptorOffset, kDescriptorBytes)) {
            unsigned char* text = b->Payload() + (_descriptorOffset - b->address);
            for (unsigned i = 0; i < 8; ++i)
                text[2 * i] = static_cast<unsigned char>(digits[i]);
        }
    }
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const unsigned* key) {
    if (key == nullptr)
        return false;
    unsigned char stream[16];
    for (unsigned w = 0; w < 4; ++w)
        for (unsigned i = 0; i < 4; ++i)
            stream[4 * w + i] = static_cast<unsigned char>(key[w] >> (24 - 8 * i));
    for (const BirdBlock& b : _blocks) {
        if (!_isImage(b))
            continue;
        unsigned char previous = 0;
        unsigned k = 0;
        for (uint32_t i = kAddressSize; i < b.length; ++i) {
            b.data[i] = static_cast<unsigned char>(b.data[i] ^ stream[k] ^ previous);
            previous = b.data[i];
            k = (k + 1) % 16;
        }
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& b : _blocks) {
        if (!_isImage(b) || b.address != 0 || b.length < kAddressSize + kVectorBytes)
            continue;
        unsigned char* image = b.data + kAddressSize;
        uint32_t sum = 0;
        for (unsigned w : {0u, 1u, 2u, 3u, 4u, 6u})
            sum += aByteOrder_GetLE32(image + 4 * w);
        const uint32_t old = aByteOrder_GetLE32(image + kVectorChecksumAt);
        const uint32_t now = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", old,
                 now);
        aByteOrder_PutLE32(image + kVectorChecksumAt, now);
    }
    return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", _path.c_str());
    for (const BirdBlock& b : _blocks) {
        if (b.type != type)
            continue;
        std::string text;
        for (uint32_t i = 0; i < b.length; ++i) {
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(i));
                text.clear();
            }
            const unsigned char c = b.data[i];
            text += isprint(c) ? static_cast<char>(c) : ' ';
            printf("%02X ", c);
        }
        printf(" %s\n", text.c_str());
    }
    printf("\n");
    return true;
}
