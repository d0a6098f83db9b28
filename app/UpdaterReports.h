// Console reports: the discovery list (-D), build lists (-B, -L), the feature token (-J) and the
// processor fingerprint (-N). Everything is shown as INFO messages.
#ifndef KORVEL_UPDATERREPORTS_H
#define KORVEL_UPDATERREPORTS_H

#include <cstdint>
#include <string>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"

// "No builds found for device [SERIAL]" for an empty list; otherwise a title, a blank line, a
// heading and one row per build, newest version first.
void displayBuilds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial);
// The token on one line (an empty line for an empty token).
void displayJwt(UpdaterDisplayInterface& display, const std::string& token);

// "[ %08X %08X %08X %08X ]", word 0 first: the form the update server and people compare.
void displayFingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);

// The discovery report (INFO messages): a title naming the transport, then either
// "    No devices found." or a heading and one line per module. Types other than USB get the
// IP-address column. A module nothing could be read from shows its error instead of numbers
// (a TCP/IP one with its address), one not asked for lack of time says so, and a line after
// the list names each serial number that several modules report.
void displayDeviceList(UpdaterDisplayInterface& display, const DeviceList& list, linkType type);

#endif
