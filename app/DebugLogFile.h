// Where the debug log goes: standard error, or the file of -k, appended to.
//
// While the command line is read the log is held in memory (-k is not known before the end);
// once the destination is chosen, what was held goes there first. Main thread only, before any
// other thread starts.
#ifndef KORVEL_DEBUGLOGFILE_H
#define KORVEL_DEBUGLOGFILE_H

#include <cstdio>
#include <string>

class DebugLogFile {
  public:
    // Starts holding the log in memory (standard error when memory cannot be had).
    DebugLogFile();
    // Back to standard error; the file is closed.
    ~DebugLogFile();
    DebugLogFile(const DebugLogFile&) = delete;
    DebugLogFile& operator=(const DebugLogFile&) = delete;

    // Sends the log to the file at path (created with mode 0644 when missing, appended to; a
    // FIFO only when something reads it), or to standard error for a null path. False, with
    // the reason in *why, when the file cannot be opened for writing: the log then goes to
    // standard error.
    bool Direct(const char* path, std::string* why);

  private:
    void _flushHeld(FILE* to);

    char* held_ = nullptr;
    size_t heldSize_ = 0;
    FILE* memory_ = nullptr;
    FILE* file_ = nullptr;
};

#endif
