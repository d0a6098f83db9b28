/*
 * Packs, parses and formats 32-bit version words in two layouts, and reports this library's own
 * version and feature list. Versions up to 2.14 use the legacy layout: major in the top 4 bits,
 * minor in the next 4, and patch in the low 24. Later versions put aVERSION_MARKER in the top
 * byte, then major, minor and patch one byte each. Each parse function first asks
 * aVersion_IsLegacyFormat which layout a word has. The feature list is a malloc'd string that the
 * caller frees with aVersion_DestroyFeatureList.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kLibraryMajor = 2;
constexpr uint8_t kLibraryMinor = 11;
constexpr uint8_t kLibraryPatch = 1;
constexpr const char* kPhaseSeparator = ".";

struct Feature {
    const char* name;
    const char* description;
};

constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

constexpr const char* kFeatureSeparator = " - ";

} // namespace

// For example, 2.14.3 takes the legacy path: 0x20000000 | 0x0E000000 | 3 = 0x2E000003. A version
// of 2.15 or above uses the marker layout. In the legacy layout the minor is masked to 4 bits.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    if (major > 2 || (major == 2 && minor > 14)) {
        return (static_cast<uint32_t>(aVERSION_MARKER) << 24) |
               (static_cast<uint32_t>(major) << 16) | (static_cast<uint32_t>(minor) << 8) | patch;
    }
    return (static_cast<uint32_t>(major) << 28) | (static_cast<uint32_t>(minor & 0x0F) << 24) |
           patch;
}

// Reads the top byte as a legacy major and minor. Anything that would be 2.15 or higher counts as
// the marker layout. For example, 0x2E000003 gives major 2 and minor 14, so it is legacy.
bool aVersion_IsLegacyFormat(uint32_t version) {
    const uint32_t major = version >> 28;
    const uint32_t minor = (version >> 24) & 0x0F;
    return major < 2 || (major == 2 && minor < 15);
}

uint8_t aVersion_ParseMajor(uint32_t version) {
    if (aVersion_IsLegacyFormat(version))
        return static_cast<uint8_t>(version >> 28);
    return static_cast<uint8_t>(version >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t version) {
    if (aVersion_IsLegacyFormat(version))
        return static_cast<uint8_t>((version >> 24) & 0x0F);
    return static_cast<uint8_t>(version >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t version) {
    if (aVersion_IsLegacyFormat(version))
        return version & 0x00FFFFFF;
    return version & 0xFF;
}

// Returns snprintf's result, the length the whole text needs, so a result of size or more means
// the text was cut short. A null buffer with size 0 only measures.
int aVersion_ParseString(uint32_t version, char* buffer, size_t size) {
    if (!buffer && size != 0)
        return -1;
    return std::snprintf(buffer, size, "%u.%u.%u", unsigned{aVersion_ParseMajor(version)},
                         unsigned{aVersion_ParseMinor(version)},
                         static_cast<unsigned>(aVersion_ParsePatch(version)));
}

// The first field that differs decides; when major and minor are equal, patch must be at least
// minPatch. For example, 2.11.1 against a minimum of 2.10.9 is true, because 11 > 10.
bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t minMajor,
                               uint8_t minMinor, uint8_t minPatch) {
    if (major != minMajor)
        return major > minMajor;
    if (minor != minMinor)
        return minor > minMinor;
    return patch >= minPatch;
}

uint8_t aVersion_GetMajor() { return kLibraryMajor; }
uint8_t aVersion_GetMinor() { return kLibraryMinor; }
uint8_t aVersion_GetPatch() { return kLibraryPatch; }

const char* aVersion_GetString() {
    // Function-local static: built exactly once, also when first called from several threads.
    struct Text {
        // Enough for the longest text three uint8_t fields and a one-character separator can give:
        // "255.255.255" plus the NUL is 12 bytes.
        char text[15];
        Text() {
            std::snprintf(text, sizeof(text), "%d.%d%s%d", kLibraryMajor, kLibraryMinor,
                          kPhaseSeparator, kLibraryPatch);
        }
    };
    static const Text cached;
    return cached.text;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return aVersion_IsAtLeastCompare(kLibraryMajor, kLibraryMinor, kLibraryPatch, major, minor,
                                     patch);
}

bool aVersion_HasFeature(const char* name) {
    if (!name)
        return false;
    for (const auto& feature : kFeatures) {
        if (std::strcmp(feature.name, name) == 0)
            return true;
    }
    return false;
}

// Each feature adds its name, the separator, its description and 1 byte. That byte is the newline
// put before the next entry, or the final NUL, so the buffer is exactly the right size. For the
// one entry: 7 + 3 + 17 + 1 = 28.
char* aVersion_GetFeatureList() {
    size_t length = 0;
    for (const auto& feature : kFeatures)
        length += std::strlen(feature.name) + std::strlen(kFeatureSeparator) +
                  std::strlen(feature.description) + 1; // newline, or the final NUL
    auto* text = static_cast<char*>(std::malloc(length));
    if (!text)
        return nullptr;
    size_t used = 0;
    for (const auto& feature : kFeatures) {
        const int n = std::snprintf(text + used, length - used, "%s%s%s%s", used ? "\n" : "",
                                    feature.name, kFeatureSeparator, feature.description);
        if (n < 0) {
            std::free(text);
            return nullptr;
        }
        used += static_cast<size_t>(n);
    }
    return text;
}

// A null pointer, or a pointer that is already null, gives aErrParam. On success the caller's
// pointer is cleared.
aErr aVersion_DestroyFeatureList(char** text) {
    if (!text || !*text)
        return aErrParam;
    std::free(*text);
    *text = nullptr;
    return aErrNone;
}
