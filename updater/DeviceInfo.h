// DeviceInfo: one module found by discovery (-D) or by the scan of a routing module's network.
#ifndef KORVEL_DEVICEINFO_H
#define KORVEL_DEVICEINFO_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "discover.h"

struct DeviceInfo {
    // How the module was reached; `module` and `router` are what the module reports.
    linkSpec spec;
    // The address at which a network scan found the module; 0 otherwise.
    uint16_t moduleAddress = 0;
    uint32_t build = 0; // 0 when reading it failed
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    uint32_t error = 0; // aErr of the query that failed, 0 when all succeeded

    // Every number zero, a zero-filled specifier, no model name.
    DeviceInfo() { memset(&spec, 0, sizeof spec); }
};

// In the order the modules were found.
typedef std::vector<DeviceInfo> DeviceList;

#endif
