/*
 * Maps an aErr code to its enumerator name and a short description through one table indexed by
 * the code. Both lookups go through sLookup, so a code at or past aErrCount gets the texts of
 * aErrUnknown instead of reading past the table. The static_asserts tie the table's length and
 * last entry to the enumeration, so a code added without its texts stops the build.
 */
#include "aError.h"

namespace {

struct ErrorText {
    const char* name;
    const char* description;
};

// Indexed by code; the static_assert below keeps it in step with the enumeration.
constexpr ErrorText kErrorTable[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Korvel command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == aErrCount, "one text pair per code");
// sLookup uses aErrUnknown as its fallback index, so it must be the table's last entry.
static_assert(aErrUnknown == aErrCount - 1, "aErrUnknown is the last code");

// A code equal to aErrCount, or any larger one, lands on the last entry. Both lookups return
// string literals that live for the whole program and are never to be freed.
const ErrorText& sLookup(uint32_t err) { return kErrorTable[err < aErrCount ? err : aErrUnknown]; }

} // namespace

const char* aError_GetErrorText(uint32_t err) { return sLookup(err).name; }

const char* aError_GetErrorDescription(uint32_t err) { return sLookup(err).description; }
