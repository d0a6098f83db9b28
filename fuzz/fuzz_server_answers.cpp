// The update-server answer parsers and the version order on arbitrary bodies.
#include <cstdint>
#include <string>

#include "UpdateServerRequest.h"

// Each parser gets its own response, built anew from the same body, so whatever one parser leaves
// in a response never reaches the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto response = [&] {
        // Status 200 is set before the body is processed, so each parser sees a successful answer
        // carrying the fuzzed body.
        HTTPResponse r("http://127.0.0.1/cgi/u?op=fuzz&");
        r.set_status(200);
        r.process(body.data(), body.size());
        return r;
    };
    // The parsers write their results into these, but none of those values is checked.
    std::string build, version, text;
    BuildList builds;
    unsigned serial = 0, number = 0;
    {
        HTTPResponse r = response();
        (void)UpdateServerRequest::ParsePing(r);
    }
    {
        HTTPResponse r = response();
        (void)UpdateServerRequest::ParseQueryBuild(r, build, version);
    }
    {
        HTTPResponse r = response();
        (void)UpdateServerRequest::ParseGetBuild(r, text);
    }
    {
        HTTPResponse r = response();
        (void)UpdateServerRequest::ParseGetRecoveryInfo(r, &serial, &number);
    }
    {
        HTTPResponse r = response();
        (void)UpdateServerRequest::ParseGetDeviceJWT(r, text);
    }
    {
        HTTPResponse r = response();
        // Only a list that parsed is sorted; sorting must neither drop nor add entries.
        if (UpdateServerRequest::ParseGetBuildList(r, builds)) {
            BuildEntries sorted = UpdateServerRequest::SortBuildsByVersion(builds);
            if (sorted.size() != builds.size())
                __builtin_trap();
        }
    }
    return 0;
}
