/*
 * Builds one nlohmann::json object in doc_, starting with the program name and version. Each Set
 * method replaces its own top-level member, each Add method appends an entry to its member's
 * array, and Print adds "status" and "errors" and writes the whole document. Anonymous-namespace
 * helpers turn devices, build lists, image checks and fleet records into JSON values. Zero builds,
 * empty texts and missing addresses become null, not 0 or "".
 */
#include "JsonReport.h"

#include <cstdio>
#include <cstdlib>

#include "AppInfo.h"
#include "ModuleHistory.h"
#include "aDefs.h"

using nlohmann::json;

namespace {

const char* _transport_name(linkType type) {
    return type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
}

// A build text as a number when it is one; null for any other text (a folder's name).
json _build_number(const std::string& text) {
    // Only digit strings of one to ten digits pass; the length limit keeps strtoull within range,
    // so it cannot overflow.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos)
        return nullptr;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    // "1002" gives 1002; the ten-digit "4294967296" exceeds 32 bits and gives null, like a
    // folder's name.
    return value > 0xFFFFFFFFull ? json(nullptr) : json(value);
}

json _build_list(const BuildList& builds) {
    json list = json::array();
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        list.push_back({{"build", _build_number(build)}, {"name", build}, {"version", version}});
    return list;
}

json _device(const DeviceInfo& d) {
    char version[48];
    // Three unsigned values of up to ten digits each, plus two dots, need at most 33 bytes, which
    // fits in 48.
    snprintf(version, sizeof version, "%u.%u.%u", d.major, d.minor, d.patch);
    json ip = nullptr;
    if (d.spec.type == TCPIP) {
        // Prints the four bytes of ipAddress in the order they lie in memory.
        const auto* b = reinterpret_cast<const uint8_t*>(&d.spec.ip.ipAddress);
        char text[24];
        snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        ip = text;
    }
    // The model appears both as its number and as the name aDefs_GetModelName gives for it.
    return {{"serial", JsonReport::Hex8(d.spec.serialNumber)},
            {"transport", _transport_name(d.spec.type)},
            {"module", d.spec.module},
            {"router", d.spec.router},
            {"moduleAddress", d.moduleAddress},
            {"model", d.spec.model},
            {"modelName", aDefs_GetModelName(static_cast<uint8_t>(d.spec.model))},
            {"build", d.build},
            {"version", version},
            {"major", d.major},
            {"minor", d.minor},
            {"patch", d.patch},
            {"ip", ip},
            {"error", d.error}};
}

json _verdict(const ImageVerdict& v) {
    // The reason is present only for a rejected image.
    return {{"accepted", v.accepted}, {"reason", v.accepted ? json(nullptr) : json(v.reason)}};
}

json _blocks(const ImageCheck& c) {
    json blocks = json::array();
    for (const ImageBlockSummary& b : c.blocks)
        blocks.push_back({{"type", b.type},
                          {"typeName", BlockTypeName(b.type)},
                          {"flags", b.flags},
                          {"address", b.addressed ? json(b.address) : json(nullptr)},
                          {"length", b.length}});
    return blocks;
}

} // namespace

std::string JsonReport::Hex8(uint32_t value) {
    char text[16];
    // Eight upper-case digits plus the terminating null fit in 16 bytes; 0x1A2B gives "00001A2B".
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Any earlier document is replaced, so a new report starts with these two members only.
JsonReport::JsonReport() { doc_ = {{"program", AppInfo::NAME}, {"version", KORVEL_VERSION}}; }

void JsonReport::SetDevices(const DeviceList& devices, linkType type, uint32_t routerSerial) {
    json list = json::array();
    for (const DeviceInfo& d : devices)
        list.push_back(_device(d));
    // A routerSerial of 0 becomes null.
    doc_["devices"] = {{"transport", _transport_name(type)},
                       {"router", routerSerial ? json(Hex8(routerSerial)) : json(nullptr)},
                       {"modules", list}};
}

void JsonReport::SetBuilds(bool local, uint32_t serial, const BuildList& builds) {
    // -B and -L write separate members, so both can appear in one document.
    doc_[local ? "localBuilds" : "builds"] = {{"serial", Hex8(serial)},
                                              {"source", local ? "store" : "server"},
                                              {"builds", _build_list(builds)}};
}

void JsonReport::SetFingerprint(const Fingerprint& fingerprint) {
    json words = json::array();
    for (uint32_t w : fingerprint.words)
        words.push_back(Hex8(w));
    doc_["fingerprint"] = {{"words", words}};
}

void JsonReport::SetToken(uint32_t serial, const std::string& token) {
    doc_["token"] = {{"serial", Hex8(serial)}, {"token", token}};
}

void JsonReport::SetDownload(uint32_t serial, uint32_t build) {
    // A build of 0, a failed download, becomes null.
    doc_["download"] = {{"serial", Hex8(serial)}, {"build", build ? json(build) : json(nullptr)}};
}

void JsonReport::AddInfo(const StoredInfo& info) {
    json history = json::array();
    for (const HistoryRecord& r : info.history.records)
        history.push_back(json::parse(ModuleHistory::Encode(r)));
    json entry = {{"serial", Hex8(info.serial)},
                  {"folder", info.folder},
                  {"known", info.known},
                  {"attributes", info.attributes},
                  {"builds", _build_list(info.builds)},
                  {"history", history},
                  {"problems", info.problems}};
    // The first call turns the absent, null member into an array; later calls append to it.
    doc_["info"].push_back(entry);
}

void JsonReport::AddCheck(const ImageCheck& c) {
    json entry = {{"path", c.path},
                  {"bytes", c.fileBytes},
                  {"accepted", c.Accepted()},
                  {"update", _verdict(c.update)},
                  {"recovery", _verdict(c.recovery)},
                  {"loaded", c.loaded},
                  {"problem", c.loaded ? json(nullptr) : json(c.loadProblem)}};
    // An image that failed to load gets only the fields above; everything read from its body
    // follows here.
    if (c.loaded) {
        entry["formatVersion"] = c.formatVersion;
        entry["bodyBytes"] = c.bodyBytes;
        entry["declaredBlocks"] = c.declaredBlocks;
        entry["checksum"] = c.checksum;
        entry["recordsWhole"] = c.recordsWhole;
        entry["blocks"] = _blocks(c);
        entry["info"] = c.hasInfo ? json{{"build", c.build},
                                         {"version", c.version},
                                         {"serial", Hex8(c.serial)},
                                         {"model", c.model}}
                                  : json(nullptr);
        entry["generic"] = c.generic;
        // Both offsets are null for an image that is not generic.
        entry["serialOffset"] = c.generic ? json(c.serialOffset) : json(nullptr);
        entry["descriptorOffset"] = c.generic ? json(c.descriptorOffset) : json(nullptr);
        entry["personalisable"] = c.personalisable;
        entry["recoveryLoader"] = {
            {"loaderBlocks", c.loaderBlocks},
            {"startAddress", c.hasLoaderStart ? json(c.loaderStart) : json(nullptr)}};
    }
    doc_["check"].push_back(entry);
}

void JsonReport::Print(int status, const std::vector<std::string>& errors) {
    doc_["status"] = status;
    doc_["errors"] = errors;
    // Two-space indentation, non-ASCII left as UTF-8, and invalid UTF-8 replaced instead of
    // throwing, so Print always writes a document.
    const std::string text = doc_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

namespace {

// A build of 0 stands for no build known and becomes null.
json _build_or_null(uint32_t build) { return build != 0 ? json(build) : json(nullptr); }

json _text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

} // namespace

void JsonReport::SetFleet(const std::vector<FleetRecord>& records) {
    json modules = json::array();
    unsigned good = 0;
    for (const FleetRecord& r : records) {
        modules.push_back({{"serial", Hex8(r.serial)},
                           {"model", r.model},
                           {"transport", r.transport},
                           {"buildBefore", _build_or_null(r.buildBefore)},
                           {"buildAfter", _build_or_null(r.buildAfter)},
                           {"result", fleetOutcomeText(r.result)},
                           {"error", _text_or_null(r.error)},
                           {"seconds", r.seconds}});
        good += fleetOutcomeGood(r.result) ? 1 : 0;
    }
    // "good" counts outcomes accepted by fleetOutcomeGood; "total" is every record.
    doc_["fleet"] = {{"modules", modules}, {"good", good}, {"total", records.size()}};
}

void JsonReport::SetOutdated(const std::vector<FleetStatus>& statuses) {
    json modules = json::array();
    for (const FleetStatus& s : statuses)
        modules.push_back({{"serial", Hex8(s.serial)},
                           {"model", s.model},
                           {"transport", s.transport},
                           {"build", _build_or_null(s.build)},
                           {"version", _text_or_null(s.version)},
                           {"latestBuild", _build_or_null(s.latestBuild)},
                           {"latestVersion", _text_or_null(s.latestVersion)},
                           {"status", fleetStandingText(s.standing)},
                           {"error", s.error != 0 ? json(s.error) : json(nullptr)}});
    doc_["outdated"] = modules;
}
