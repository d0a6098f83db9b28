/*
 * Builds the test firmware images and their expected effects for the update tests. An Image turns
 * its fields into deterministic loader and firmware bytes through pattern(), writes them as a BIRD
 * file through writeBird(), and lists the exact upgrade requests a clean update should send, with
 * the firmware personalised for the target serial. The remaining helpers run the updater with its
 * store folder, strip the version line and timing from its output, read the per-module settings
 * file it leaves, and lay out a catalogue folder for the reference server.
 */
#include "UpdateRig.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

#include "BirdWriter.h"

const char* const kModelName = "Korvel Hub 16";

namespace {

// Deterministic bytes from a linear congruential generator, each taken from bits 16–23 of the
// state; the seed is scrambled first so that neighbouring seeds give unrelated streams.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

std::string hexOf(const Bytes& b) { return hex(std::string(b.begin(), b.end())); }

// Big-endian, as the prepare records carry addresses.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

void append(std::vector<Bytes>& out, uint8_t sub, const Bytes& rest = {}) {
    // Every request begins with the fixed byte 95, then the sub-command.
    Bytes r = {95, sub};
    r.insert(r.end(), rest.begin(), rest.end());
    out.push_back(r);
}

// Data packets of 26 image bytes at most.
void chunks(std::vector<Bytes>& out, const Bytes& bytes, size_t from, size_t to) {
    // A 300-byte loader gives 11 packets of 26 bytes and a last one of 14.
    for (size_t at = from; at < to; at += 26)
        append(out, 1, Bytes(bytes.begin() + at, bytes.begin() + std::min(to, at + 26)));
}

// Whether `count` bytes at device address `at` lie in an image of `size` bytes at `address`.
bool inside(uint32_t at, size_t count, uint32_t address, size_t size) {
    // Offset 0 means the place is absent. With the defaults, the word at 0x4100 in an image at
    // 0x4000 lies at 256..259, well inside 2500 bytes.
    return at != 0 && at >= address && at - address + count <= size;
}

// Writes the serial number's places into a firmware image loaded at `address`: the word
// little-endian, the eight upper-case digits into the low bytes of 16-bit characters. A place
// outside the image is left out.
void personalise(Bytes& image, uint32_t address, uint32_t word, uint32_t descriptor,
                 uint32_t serial) {
    if (inside(word, 4, address, image.size()))
        for (int i = 0; i < 4; ++i)
            image[word - address + i] = uint8_t(serial >> (8 * i));
    // Eight zero-padded upper-case digits, written only into the even bytes; the odd (high) bytes
    // are left as they are.
    const std::string digits = hex8(serial);
    if (inside(descriptor, 16, address, image.size()))
        for (size_t i = 0; i < 8; ++i)
            image[descriptor - address + 2 * i] = uint8_t(digits[i]);
}

} // namespace

std::string hex8(uint32_t value) {
    char text[9];
    // A buffer of 9 holds the eight digits and the terminator.
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The seeds differ by one (odd for the loader, even for the firmware), so the two blocks never
// share bytes.
Bytes Image::loader() const { return pattern(loaderSize, build * 2 + 1); }

Bytes Image::firmware() const {
    Bytes image = pattern(firmwareSize, build * 2);
    if (generic) {
        // The placeholders as a generic image carries them: serial 0, characters "00000000".
        personalise(image, firmwareAddress, serialOffset, descriptorOffset, 0);
        // Clears the high byte of each descriptor character, so a generic image stores true 16-bit
        // zeros.
        if (inside(descriptorOffset, 16, firmwareAddress, image.size()))
            for (size_t i = 0; i < 8; ++i)
                image[descriptorOffset - firmwareAddress + 2 * i + 1] = 0;
    }
    return image;
}

Bytes Image::flashFor(uint32_t serial) const {
    Bytes image = firmware();
    // A non-generic image already names its module and is flashed as stored.
    if (generic)
        personalise(image, firmwareAddress, serialOffset, descriptorOffset, serial);
    return image;
}

void Image::write(const std::string& path) const {
    std::ostringstream json;
    json << "{\"blocks\": [";
    if (withLoader)
        json << "{\"type\": 0, \"flags\": " << int(loaderFlags)
             << ", \"address\": " << loaderAddress << ", \"image\": \"" << hexOf(loader())
             << "\"},";
    if (withFirmware) {
        json << "{\"type\": 1, \"flags\": " << int(firmwareFlags)
             << ", \"address\": " << firmwareAddress << ", \"image\": \"" << hexOf(firmware())
             << "\"";
        // 0 leaves the length out, so the record keeps its own image length.
        if (firmwareLength != 0)
            json << ", \"length\": " << firmwareLength;
        json << "},";
    }
    if (generic)
        json << "{\"type\": 2, \"offsets\": [" << serialOffset << ", " << descriptorOffset << "]},";
    // The info block closes the list without a trailing comma; each extra block is therefore
    // prefixed with ", ".
    json << "{\"type\": 4, \"info\": [\"" << build << "\", \"" << version << "\", \"" << serialText
         << "\", \"" << model << "\"]}";
    for (const std::string& block : extraBlocks)
        json << ", " << block;
    json << "]" << extraKeys << "}";
    writeBird(path, json.str());
}

// The loader goes as one run of packets with a single SUM, while the firmware goes in blocks of
// blockSize, each followed by SUM and its length.
std::vector<Bytes> Image::requests(uint16_t blockSize, uint32_t serial) const {
    std::vector<Bytes> out;
    append(out, 0); // INIT
    const Bytes l = loader();
    Bytes prepare = {loaderFlags};
    Bytes a = be32(loaderAddress);
    prepare.insert(prepare.end(), a.begin(), a.end());
    append(out, 3, prepare);
    chunks(out, l, 0, l.size());
    append(out, 4); // SUM
    append(out, 2); // LOAD
    const Bytes f = flashFor(serial);
    prepare = {firmwareFlags};
    a = be32(firmwareAddress);
    prepare.insert(prepare.end(), a.begin(), a.end());
    append(out, 3, prepare);
    for (size_t at = 0; at < f.size(); at += blockSize) {
        const size_t to = std::min(f.size(), at + blockSize);
        chunks(out, f, at, to);
        append(out, 4);
        // Big-endian 16-bit block length; the last of 2500 bytes in blocks of 1024 is 452, sent as
        // {0x01, 0xC4}.
        append(out, 5, {uint8_t((to - at) >> 8), uint8_t(to - at)});
    }
    append(out, 6); // REBOOT
    return out;
}

uint32_t packedVersion(const std::string& text) {
    unsigned major = 0, minor = 0, patch = 0;
    // Fields that fail to parse stay 0.
    sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &patch);
    // The current layout from 2.15 on, the legacy one below.
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | major << 16 | minor << 8 | patch;
    // "2.10.1" packs to 0x2A000001, and "2.15.0" (above) to 0x2F020F00.
    return (major & 0x0F) << 28 | (minor & 0x0F) << 24 | patch;
}

ProcessResult runUpdater(const TempDir& store, std::vector<std::string> words,
                         const std::string& url, unsigned logMask) {
    // words is taken by value, so appending these leaves the caller's list untouched.
    words.insert(words.end(), {"-i", store.path()});
    if (!url.empty())
        words.insert(words.end(), {"-u", url});
    if (logMask != 0)
        words.insert(words.end(), {"-X", std::to_string(logMask)});
    ProcessOptions options;
    options.env["HOME"] = store.file("home");
    options.timeoutSeconds = 120;
    return runProcess(UPDATER_EXE, words, options);
}

std::vector<std::string> reportLines(const ProcessResult& r) {
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // The first line is dropped; empty output gives no lines.
        if (!first)
            lines.push_back(line);
        first = false;
    }
    return lines;
}

std::vector<std::string> withoutTimes(std::vector<std::string> lines) {
    for (std::string& l : lines)
        if (l.rfind("Update time: ", 0) == 0 && l.size() > 17 && l.substr(l.size() - 4) == " sec")
            l = "Update time: T";
    return lines;
}

std::string settingsOf(const TempDir& store, uint32_t serial) {
    // For 0x0000ABCD: store/updater/0000ABCD/.settings.
    const std::string path = store.path() + "/updater/" + hex8(serial) + "/.settings";
    return std::filesystem::exists(path) ? readFile(path) : "";
}

std::string attributeOf(const TempDir& store, uint32_t serial, const std::string& key) {
    std::istringstream in(settingsOf(store, serial));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

void writeCatalogue(const std::string& folder, uint32_t serial, const std::vector<Image>& images) {
    std::filesystem::create_directories(folder);
    for (const Image& image : images)
        image.write(folder + "/" + std::to_string(image.build) + ".bird");
    writeFile(folder + "/catalogue.txt", "device " + hex8(serial) + " " + kModelName + "\n");
}
