// The debug log of the loaders captured into memory for the length of a test.
#ifndef KORVEL_TEST_SDP_LOGCAPTURE_H
#define KORVEL_TEST_SDP_LOGCAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Log.h"

class SdpLogCapture {
  public:
    // Members initialise in declaration order: buffer_ and size_ get their defaults before
    // stream_, whose open_memstream call writes to both.
    SdpLogCapture() : saved_(Log::package_bitmask), stream_(open_memstream(&buffer_, &size_)) {
        Log::SetOutput(stream_);
        Log::ActivatePackage(DEBUG_iMXSerial);
    }
    // Output is reset before fclose so the log never writes to a closed stream. The buffer is
    // freed only after fclose.
    ~SdpLogCapture() {
        Log::SetOutput(nullptr);
        Log::package_bitmask = saved_;
        fclose(stream_);
        free(buffer_);
    }
    SdpLogCapture(const SdpLogCapture&) = delete;
    SdpLogCapture& operator=(const SdpLogCapture&) = delete;

    std::string text() {
        // fflush brings buffer_ and size_ up to date with what was logged.
        fflush(stream_);
        return std::string(buffer_, size_);
    }

  private:
    uint32_t saved_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

#endif
