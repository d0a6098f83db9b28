// What one search for shared-device servers collects: the 128-byte specifiers the servers answer
// a local probe with or publish in their beacons. Internal to the library (discovery, its tests
// and fuzz targets). One thread uses a search.
#ifndef KORVEL_ASERVERSEARCH_H
#define KORVEL_ASERVERSEARCH_H

#include "discover.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct aServerSearch {
    aDiscoveryModuleFoundProc callback; // never null
    void* context;
    std::vector<uint32_t> reported; // serial numbers handed to the callback so far
    uint8_t count = 0;              // specifiers the callback took (wraps after 255)
    bool goOn = true;               // the callback's last answer

    // Hands a payload of `length` bytes to the callback when it is a specifier (aLinkSpec_Unpack)
    // whose serial number was not reported yet in this search and, for a local search, whose
    // ipAddress is 127.0.0.1. Anything else is dropped without a word.
    void offer(const uint8_t* payload, size_t length, bool localOnly);
};

#endif
