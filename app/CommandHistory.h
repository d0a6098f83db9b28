// Puts what a run did into the history of the module it concerned: one record per download,
// update, recovery attempt and note (-l), with who ran which command line where, the builds
// before and after, the transport, the result, the errors shown and the duration.
//
// A record that cannot be written is shown as an error ("Could not record ... in the history
// of module [SERIAL]: why") and changes nothing else: the operation's own result stands.
// Main thread only.
#ifndef KORVEL_COMMANDHISTORY_H
#define KORVEL_COMMANDHISTORY_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "ModuleHistory.h"

class CommandHistory {
  public:
    // The command line (argv) and the -l note (empty: none) go into every record.
    CommandHistory(CLI_Display& display, std::string storeDirectory, int argc, char** argv,
                   std::string note);

    // Starts an operation: its time and the errors shown from now on.
    void Begin();
    // The record of the operation begun last; `ok` false with the stop request set is
    // "interrupted". False after showing why nothing was written.
    bool Record(uint32_t serial, const char* event, bool ok, uint32_t buildBefore,
                uint32_t buildAfter, const std::string& transport);
    // A record whose result, errors and duration the caller knows (an update run beside
    // others): `result` is "ok", "failed" or "interrupted". False after showing why.
    bool RecordResult(uint32_t serial, const char* event, const char* result, uint32_t buildBefore,
                      uint32_t buildAfter, const std::string& transport, const std::string& error,
                      double seconds);
    // A note of its own (-l without an operation that records it). False after showing why.
    bool Note(uint32_t serial);

    // The build named by LATEST_DOWNLOAD in the module's attribute file, read without
    // creating anything; 0 when there is none.
    uint32_t LatestDownload(uint32_t serial) const;

  private:
    std::string _folder(uint32_t serial) const;
    bool _append(uint32_t serial, HistoryRecord record, const char* what);

    CLI_Display& display_;
    std::string store_;
    std::string command_;
    std::string note_;
    std::string user_;
    std::string host_;
    std::chrono::steady_clock::time_point start_;
    size_t errorsBefore_ = 0;
};

#endif
