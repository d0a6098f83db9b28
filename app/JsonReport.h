// The one JSON document that --json prints on standard output in place of the text reports.
//
// Each command that has a report fills its own member of the top-level object; main prints the
// document once, at the end of the run, with the exit status and the error messages shown.
// The member names and their fields are a published schema (README "JSON output", man page):
// add to it, never rename. Numbers are JSON numbers; serial numbers and fingerprint words are
// eight upper-case hexadecimal digits, as the text reports print them. Main thread only.
#ifndef KORVEL_JSONREPORT_H
#define KORVEL_JSONREPORT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Fleet.h"
#include "FleetBoard.h"
#include "Fingerprint.h"
#include "ImageCheck.h"
#include "StoredInfo.h"
#include "UpdateServerRequest.h"

class JsonReport {
  public:
    JsonReport();

    // "devices": the discovery report (-D); routerSerial 0 when no router was given.
    void SetDevices(const DeviceList& devices, linkType type, uint32_t routerSerial);
    // "builds" (-B, source "server") or "localBuilds" (-L, source "store").
    void SetBuilds(bool local, uint32_t serial, const BuildList& builds);
    // "fingerprint" (-N).
    void SetFingerprint(const Fingerprint& fingerprint);
    // "token" (-J).
    void SetToken(uint32_t serial, const std::string& token);
    // "download" (-G): the build stored, 0 when the download failed.
    void SetDownload(uint32_t serial, uint32_t build);
    // "info" (-I): one entry per module.
    void AddInfo(const StoredInfo& info);
    // "check" (-C): one entry per file.
    void AddCheck(const ImageCheck& check);
    // "fleet": the summary of an update of several modules, one entry per record in its order.
    void SetFleet(const std::vector<FleetRecord>& records);
    // "outdated" (--outdated): one entry per module found.
    void SetOutdated(const std::vector<FleetStatus>& statuses);

    // Writes the document, with "status" and "errors", to standard output in one write.
    void Print(int status, const std::vector<std::string>& errors);

    // The document itself, for members that other commands add.
    nlohmann::json& Document() { return doc_; }

    static std::string Hex8(uint32_t value);

  private:
    nlohmann::json doc_;
};

#endif
