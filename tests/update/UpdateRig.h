// Shared pieces of the end-to-end tests of -D and -U: the real build/Updater against virtual
// modules, firmware images whose every byte the test knows, and what the module must end up
// with and must have received.
#ifndef KORVEL_TEST_UPDATERIG_H
#define KORVEL_TEST_UPDATERIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "TestProcess.h"

typedef std::vector<uint8_t> Bytes;

// The model number of the virtual modules here and the name the model table gives it, which
// the images carry so that they validate.
constexpr uint8_t kModel = 13;
extern const char* const kModelName;

// A firmware image (a BIRD file): one loader block and one firmware block of deterministic bytes,
// for a generic image the two serial-number places (word and 16-bit characters) inside the
// firmware.
struct Image {
    uint32_t build = 1002;
    std::string version = "2.10.1";
    std::string serialText = "00000000"; // info serial; a personalised image names its module
    std::string model = kModelName;
    bool generic = true;
    uint32_t loaderAddress = 0x2000;
    uint32_t firmwareAddress = 0x4000;
    uint8_t loaderFlags = 0;
    uint8_t firmwareFlags = 1;
    size_t loaderSize = 300;
    size_t firmwareSize = 2500;
    uint32_t serialOffset = 0x4100;     // device address of the serial-number word
    uint32_t descriptorOffset = 0x4200; // device address of the descriptor characters
    // Broken on purpose: no loader or firmware block, the length the firmware record claims
    // (0: its own), records put after the info block and keys added to the writer's JSON
    // (such as ", \"truncate_body\": 900"), both in the writer's terms.
    bool withLoader = true;
    bool withFirmware = true;
    uint32_t firmwareLength = 0;
    std::vector<std::string> extraBlocks;
    std::string extraKeys;

    Bytes loader() const;
    Bytes firmware() const; // as stored in the file (the placeholder serial in a generic image)
    // What the module's flash must hold after an update of the module `serial`.
    Bytes flashFor(uint32_t serial) const;
    // Writes the BIRD file through the independent writer (tools/birdwriter.py).
    void write(const std::string& path) const;
    // The data bytes of every upgrade request of a clean update, in order, for a module whose
    // loader offers `blockSize`.
    std::vector<Bytes> requests(uint16_t blockSize, uint32_t serial) const;
};

// The packed version number as modules report it.
uint32_t packedVersion(const std::string& text);

// Runs build/Updater with the words, then "-i store" (and "-u url" when given), HOME in a
// temporary folder, and "-X mask" when mask is not 0.
ProcessResult runUpdater(const TempDir& store, std::vector<std::string> words,
                         const std::string& url = "", unsigned logMask = 0);

// Standard output after the version line, as lines.
std::vector<std::string> reportLines(const ProcessResult& r);
// The "Update time: %.4f sec" line in its place reads "Update time: T".
std::vector<std::string> withoutTimes(std::vector<std::string> lines);

// The attribute file of the module's store folder ("" when there is none).
std::string settingsOf(const TempDir& store, uint32_t serial);
// The value of KEY in the module's attribute file; "" when absent.
std::string attributeOf(const TempDir& store, uint32_t serial, const std::string& key);

// A catalogue folder for the reference server: the device with kModelName and the images.
void writeCatalogue(const std::string& folder, uint32_t serial, const std::vector<Image>& images);

std::string hex8(uint32_t value);

#endif
