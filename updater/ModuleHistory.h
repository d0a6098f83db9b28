// The history of one module in the store: every download, update, recovery attempt and note,
// one record a line in the module's folder (".history", and ".history.1" once it was rotated).
//
// A record is one line holding a JSON object (fields under HistoryRecord), so a line that was
// cut short never reads as a record. Appends are whole lines written with one write under an
// exclusive lock on the file and flushed to the disk before the lock goes: two programs that
// append at once never interleave, and a program killed at any moment leaves every earlier
// record whole (at most its own record is cut; the next append starts on a line of its own).
// The file stays bounded: when it holds MAX_RECORDS records or MAX_BYTES bytes it becomes
// ".history.1" (replacing the older one) and a new file starts. Nothing ever rewrites a
// history: a damaged line is reported by the reader and kept as it is; a history that is not a
// regular file (a folder, a FIFO, a link) is reported and never opened for writing.
// Stateless apart from the folder path; any thread, any number of processes.
#ifndef KORVEL_MODULEHISTORY_H
#define KORVEL_MODULEHISTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HistoryRecord {
    std::string time;         // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string user;         // who ran the program
    std::string host;         // where it ran
    std::string command;      // the command line, program name first
    std::string event;        // "download", "update", "recovery" or "note"
    uint32_t buildBefore = 0; // 0: not known
    uint32_t buildAfter = 0;  // 0: not known, or nothing changed hands
    std::string transport;    // how the module or the server was reached
    std::string result;       // "ok", "failed" or "interrupted"
    std::string error;        // the error messages shown, "; " between them
    double seconds = 0;       // how long the operation took
    std::string note;         // the -l text, if any

    bool operator==(const HistoryRecord& other) const;
};

// What a reading found: the records, newest first, and what was wrong, one text per finding.
struct HistoryReading {
    std::vector<HistoryRecord> records;
    std::vector<std::string> problems;
};

class ModuleHistory {
  public:
    static constexpr const char* FILE_NAME = ".history";
    static constexpr const char* ROTATED_NAME = ".history.1";
    static constexpr unsigned MAX_RECORDS = 1000;
    static constexpr uint64_t MAX_BYTES = 1u << 20;
    // Texts longer than this (a note, the errors, the command line) are cut in a record.
    static constexpr size_t MAX_TEXT = 4000;

    // The module's store folder; it must exist for Append to write.
    explicit ModuleHistory(std::string folder);

    // Appends the record (rotating first when the file is full). False, with the reason in
    // *why (when given), when nothing was written: the file is not a regular file, cannot be
    // created, or the disk refused the bytes (then the file is as it was).
    bool Append(const HistoryRecord& record, std::string* why = nullptr) const;
    // The records of both files, newest first, and the problems met. Reads at most the last
    // MAX_BYTES (plus one record's room) of each file, so a history of any size is read in
    // bounded time; never waits on a FIFO. A missing history is no problem.
    HistoryReading Read() const;

    const std::string& Folder() const { return _folder; }
    std::string Path() const;

    // One record as its line (without the line end); invalid UTF-8 in a text is replaced.
    static std::string Encode(const HistoryRecord& record);
    // The record a line holds; false (with the reason in *why) for anything else.
    static bool Decode(const std::string& line, HistoryRecord* record, std::string* why);
    // The records of a history file's bytes, oldest first, and its problems. `whole` says the
    // bytes start a line (else the first, partial, line is skipped); `origin` is the offset of
    // bytes[0] in the file: 0 names problems by line, any other by byte offset.
    static HistoryReading Parse(const char* bytes, size_t size, bool whole, uint64_t origin);

  private:
    std::string _folder;
};

// The current UTC time as a history record carries it.
std::string HistoryTimeNow();

#endif
