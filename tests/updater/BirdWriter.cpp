/*
 * Test helpers that build BIRD fixture files by running birdwriter.py through runTool, and that
 * redirect the debug log into memory. A nonzero exit from the tool fails the current test and
 * reports the tool's standard error. LogCapture saves the package bitmask when it is built. Its
 * destructor detaches the log output, restores that bitmask and frees the buffer, so it must
 * outlive every log write it is meant to catch.
 */
#include "BirdWriter.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

#include "Log.h"
#include "ReferenceServer.h"

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5". Reading the bytes as unsigned
// char keeps bytes above 0x7F from turning negative before the shift.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void writeBird(const std::string& path, const std::string& json) {
    // The tool reads its description from a file, so the JSON goes next to the target under the
    // target's name with ".json" appended.
    const std::string spec = path + ".json";
    writeFile(spec, json);
    ProcessResult r = runTool("birdwriter.py", {"json", spec, path});
    // ASSERT_EQ returns only from this helper; the calling test keeps running unless it checks for
    // a fatal failure.
    ASSERT_EQ(r.status, 0) << r.err;
    std::remove(spec.c_str());
}

void writeImage(const std::string& path, const std::string& build, const std::string& version,
                const std::string& extra) {
    std::vector<std::string> args{"image", path, "--build", build, "--version", version};
    std::istringstream words(extra);
    // The extra text is split on whitespace, one argument per word, with no quoting: "--a 1 --b"
    // gives three arguments.
    for (std::string w; words >> w;)
        args.push_back(w);
    ProcessResult r = runTool("birdwriter.py", args);
    ASSERT_EQ(r.status, 0) << r.err;
}

LogCapture::LogCapture(unsigned packages) : saved_(Log::package_bitmask) {
    FILE* f = open_memstream(&buffer_, &size_);
    stream_ = f;
    Log::SetOutput(f);
    Log::ActivatePackage(packages);
}

LogCapture::~LogCapture() {
    Log::SetOutput(nullptr);
    Log::package_bitmask = saved_;
    fclose(static_cast<FILE*>(stream_));
    free(buffer_);
}

std::string LogCapture::text() {
    // open_memstream updates buffer_ and size_ only on a flush or a close, so text() flushes
    // before it copies them.
    fflush(static_cast<FILE*>(stream_));
    return std::string(buffer_, size_);
}
