// The real build/Updater started without waiting for it, so that a test can signal or kill it
// at a moment of its choosing, and the checks of a store that such a run left behind.
#ifndef KORVEL_TEST_SPAWN_H
#define KORVEL_TEST_SPAWN_H

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "TestProcess.h"

// One run of build/Updater with the words, "-i store" and HOME in the store folder; standard
// output and error go to files in a folder of its own. The destructor kills a run that is
// still going and reaps it.
class Spawned {
  public:
    Spawned(const TempDir& store, std::vector<std::string> words);
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    void signal(int number) const;
    // Waits up to `seconds` for the end (then kills it): the exit status, or 128 + signal.
    int wait(int seconds = 120);
    // Waits up to `seconds` until standard output holds `text`; false when it ended first.
    bool waitForOutput(const std::string& text, int seconds = 60);
    std::string out() const;
    std::string err() const;

  private:
    TempDir files_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A module's history (".history"): every line a whole record (a JSON object with its time,
// event, result and command), except that lines cut by a killed run are let through when
// `cutAllowed`. *records (when given) receives the number of whole records.
std::string historyFindings(const std::string& text, bool cutAllowed, size_t* records);

// What a store folder of a module holds, checked entry by entry: every "N.bird" is byte for
// byte the image of build N in `images` (build -> file contents), ".settings" is whole (lines
// KEY=VALUE, each ended, CREATED_TIME among them), the history as historyFindings has it,
// temporary files only when `temporariesAllowed`, history lines cut by a killed run only when
// `cutHistoryAllowed` (such a line stays for good); anything else is a finding. Returns the
// findings, one a line (empty when the folder is sound).
std::string storeFindings(const std::string& folder, const std::map<uint32_t, std::string>& images,
                          bool temporariesAllowed, bool cutHistoryAllowed = false);

#endif
