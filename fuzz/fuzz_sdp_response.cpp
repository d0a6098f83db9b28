// Boot-loader responses of the i.MX serial download protocol through SDPLoader, with the
// response readers of both real transports. Input: byte 0 picks the transport (bit 0: serial)
// and the operation (bits 1-2: fingerprint, write, jump), byte 1 the image size in 64-byte
// units; then the script of what the boot loader answers, one response per read: a length byte
// (255: two more bytes, big-endian) and the bytes. A read after the script's end gets nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

class sScriptedTransport : public SDPLoader_Interface {
  public:
    sScriptedTransport(const SDPLoader_Interface& reader, bool serial, const uint8_t* data,
                       size_t size)
        : mReader(reader), mSerial(serial), mData(data), mSize(size) {}

    bool init() override { return true; }

    ssize_t writeData(const std::vector<uint8_t>& packet) override {
        if (packet.empty())
            return -1;
        return static_cast<ssize_t>(mSerial ? packet.size() - 1 : packet.size());
    }

    ssize_t readData(std::vector<uint8_t>& bytes, int) override {
        if (mAt >= mSize)
            return 0;
        size_t length = mData[mAt++];
        if (length == 255 && mAt + 2 <= mSize) {
            length = size_t(mData[mAt]) << 8 | mData[mAt + 1];
            mAt += 2;
        }
        length = std::min({length, mSize - mAt, kSDPMaxResponse});
        bytes.insert(bytes.end(), mData + mAt, mData + mAt + length);
        mAt += length;
        return static_cast<ssize_t>(length);
    }

    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) const override {
        return mReader.getDataFromBuffer(bytes, offset, value);
    }

  private:
    const SDPLoader_Interface& mReader;
    bool mSerial;
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // Never opened: only their response readers are used.
    static const HID_SDPLoader hid(0, 0);
    static const Serial_SDPLoader serial("/dev/null");
    const bool overSerial = data[0] & 1;
    const SDPLoader_Interface& reader =
        overSerial ? static_cast<const SDPLoader_Interface&>(serial) : hid;
    SDPLoader loader;
    if (!loader.setLoader(
            std::make_unique<sScriptedTransport>(reader, overSerial, data + 2, size - 2)) ||
        loader.init() != SDP_OK)
        abort();
    switch ((data[0] >> 1) & 3) {
    case 0: {
        uint64_t fingerprint = 1;
        SDPResult r = loader.getFingerprint(fingerprint);
        if (r != SDP_OK && r != SDP_NO_ANSWER && r != SDP_NO_VALUE)
            abort();
        if (r != SDP_OK && fingerprint != 0)
            abort();
        break;
    }
    case 1: {
        const std::vector<uint8_t> image(size_t(data[1]) * 64, 0x5A);
        SDPResult r = loader.writeLoader(image, 0x20000000);
        if (r != SDP_OK && r != SDP_NO_ANSWER && r != SDP_UNEXPECTED_INPUT && r != SDP_NOT_COMPLETE)
            abort();
        break;
    }
    default:
        loader.startLoader(0x20002000);
        break;
    }
    return 0;
}
