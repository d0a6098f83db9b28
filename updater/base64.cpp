/*
 * Decodes and encodes standard base64 ("+/" alphabet, "=" padding) into malloc'd buffers that the
 * caller frees, each ended by a zero byte the reported length leaves out. Decoding takes whole
 * four-character groups: the padding count fixes the output size first, then each group's 24 bits
 * give up to three bytes, and a bad character frees the buffer and answers null. Encoding packs up
 * to three input bytes per group and pads a short last group with "=".
 */
#include "base64.h"

#include <cstdlib>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one alphabet character, -1 for anything else ("=" included).
int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The "=" at the end of the text: 0, 1 or 2 of them.
unsigned long paddingOf(const char* text, unsigned long length) {
    // Only reached with length a nonzero multiple of 4, so text[length - 2] is in range.
    if (text[length - 1] != '=')
        return 0;
    return text[length - 2] == '=' ? 2 : 1;
}

// The 24 bits of the four characters at text[at]. False for a character outside the alphabet,
// and for "=" before `paddedFrom` (padding counts as 0, and only in the places counted).
bool decodeGroup(const char* text, unsigned long at, unsigned long paddedFrom,
                 unsigned long* group) {
    *group = 0;
    for (unsigned long j = 0; j < 4; ++j) {
        int v = valueOf(static_cast<unsigned char>(text[at + j]));
        // Example: for "QQ==", paddedFrom is 2, so "=" at places 2 and 3 pass as 0, while an "="
        // at place 0 or 1 fails.
        if (v < 0 && (text[at + j] != '=' || at + j < paddedFrom))
            return false;
        *group = (*group << 6) | static_cast<unsigned long>(v < 0 ? 0 : v);
    }
    return true;
}

} // namespace

unsigned char* base64_decode(const char* text, unsigned long length, unsigned long* outLength) {
    if (outLength != nullptr)
        *outLength = 0;
    if (text == nullptr || length == 0 || length % 4 != 0)
        return nullptr;
    const unsigned long padding = paddingOf(text, length);
    // Example: "QQ==" has length 4 and padding 2, so size is 4 / 4 * 3 - 2 = 1.
    const unsigned long size = length / 4 * 3 - padding;
    auto* out = static_cast<unsigned char*>(malloc(size + 1));
    if (out == nullptr)
        return nullptr;
    unsigned long o = 0;
    for (unsigned long i = 0; i < length; i += 4) {
        unsigned long group = 0;
        if (!decodeGroup(text, i, length - padding, &group)) {
            free(out);
            return nullptr;
        }
        const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16),
                                        static_cast<unsigned char>(group >> 8),
                                        static_cast<unsigned char>(group)};
        // The o < size check drops the zero bytes that padded places add to the last group.
        for (unsigned long j = 0; j < 3 && o < size; ++j)
            out[o++] = bytes[j];
    }
    // The extra byte lets decoded text serve as a C string; *outLength does not count it.
    out[size] = 0;
    if (outLength != nullptr)
        *outLength = size;
    return out;
}

char* base64_encode(const char* data, unsigned long length, unsigned long* outLength) {
    if (outLength != nullptr)
        *outLength = 0;
    if (data == nullptr && length != 0)
        return nullptr;
    // Example: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters, the last group being "xx==".
    const unsigned long size = (length + 2) / 3 * 4;
    auto* out = static_cast<char*>(malloc(size + 1));
    if (out == nullptr)
        return nullptr;
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    unsigned long o = 0;
    for (unsigned long i = 0; i < length; i += 3) {
        const unsigned long left = length - i;
        unsigned long group = static_cast<unsigned long>(in[i]) << 16;
        if (left > 1)
            group |= static_cast<unsigned long>(in[i + 1]) << 8;
        if (left > 2)
            group |= in[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        // With one byte left only two characters carry data; with two, three do.
        out[o++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out[o++] = left > 2 ? kAlphabet[group & 63] : '=';
    }
    out[o] = 0;
    if (outLength != nullptr)
        *outLength = size;
    return out;
}
