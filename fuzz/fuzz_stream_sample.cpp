// Stream packets as a module sends them: byte 0 is the address, the rest the data bytes (at most
// one packet's worth). A packet taken as a sample packs back to exactly its own data bytes, and
// the Link helpers agree with the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "StreamRecords.h"
#include "aScope.h"

using namespace Olvarin::Korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size - 1 > aPACKET_MAX_DATA)
        return 0;
    static const uint8_t none = 0;
    const uint8_t length = static_cast<uint8_t>(size - 1);
    aOwnedPacket packet(aPacket_CreateWithData(data[0], length, length ? data + 1 : &none));
    if (packet == nullptr)
        return 0;
    StreamSample sample;
    const aErr e = StreamSample_Unpack(packet.get(), &sample);
    Link::STREAM_PACKET type = Link::streamPacketNone;
    const bool typed = Link::getStreamPacketType(packet.get(), &type);
    if (type != sample.type || typed != (sample.type != Link::streamPacketNone) ||
        Link::isStreamSample(packet.get()) != (e == aErrNone))
        abort();
    uint64_t stamp = 1;
    uint32_t value = 1;
    uint8_t subindex = 1;
    if (Link::getStreamSample(packet.get(), &stamp, &value, &subindex) != e)
        abort();
    if (e != aErrNone) {
        if (stamp != 0 || value != 0 || subindex != 0)
            abort();
        return 0;
    }
    if (stamp != sample.timestamp || value != sample.value || subindex != sample.subindex)
        abort();
    uint8_t packed[aPACKET_MAX_DATA];
    size_t packedLength = 0;
    if (StreamSample_Pack(&sample, packed, sizeof packed, &packedLength) != aErrNone ||
        packedLength != length || memcmp(packed, data + 1, length) != 0)
        abort();
    return 0;
}
