// The reply filters of UEI requests: they read the module's reply packets, so they are the
// parsers of what a module answers. Internal to the library (and its tests and fuzz targets).
//
// Both are aPacketFilter functions: run on whatever packet is offered (any address, any data
// size up to aPACKET_MAX_DATA), they return 1 when they took the packet and 0 when it is not
// the reply they wait for. They keep their state in the uei record behind `ref` and nothing
// else; one thread uses a record at a time.
#ifndef KORVEL_UEIREPLIES_H
#define KORVEL_UEIREPLIES_H

#include "aPacket.h"
#include "aUEI.h"

namespace Olvarin {
namespace Korvel {

// A value reply to the request in *ref (module, command, option, specifier set by the caller):
// takes the packet when those match (index bits only of the specifier). The reply's index byte
// goes to specifier; an error reply gives type ueiTypeByte and the code in v.byteVal (aErrUnknown
// when the packet carries none); otherwise the data size decides the type (4 byte, 5 short,
// 7 int, any other void with v.intVal 0).
uint8_t UEIReply_ValueFilter(const aPacket* packet, void* ref);

// One piece of a byte-string get (the record as EntityClass::getUEIBytes sets it up): takes the
// transfer's next piece strictly in sequence and appends its bytes at v.bytes, which advances,
// while bufferLength (the room left) shrinks and *receivedLength grows; `more` and `sequence`
// follow the piece. A piece that does not fit, or an error reply, sets ueiSPECIFIER_ERROR in
// specifier with the code (aErrMemory, or the module's) in v.byteVal; nothing is written then.
uint8_t UEIReply_BytesFilter(const aPacket* packet, void* ref);

} // namespace Korvel
} // namespace Olvarin

#endif
