/*
 * Builds history records for modules and appends them through ModuleHistory to a per-module folder
 * under the store directory. The constructor captures the quoted command line, note, user and host
 * once. Begin marks an operation's start time and the count of errors shown so far. Record then
 * derives the result, duration and errors since Begin. Every path goes through _append, which
 * stamps the shared fields, creates the folder if needed and shows any failure on the display.
 */
#include "CommandHistory.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "KeyValueStore.h"
#include "StopRequest.h"
#include "StoreIO.h"
#include "UpdaterStore.h"
#include "aDirectory.h"
#include "path.h"

namespace {

const auto kError = UpdaterDisplayInterface::ERROR;

// The words as a shell would need them: a word with blanks or quotes in single quotes.
std::string _command_line(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        if (!line.empty())
            line += ' ';
        // A word with none of blank, tab, newline, quote, backslash, dollar or backquote goes in
        // bare. Other words, and the empty word, are single-quoted with each ' written as '\'', so
        // it's becomes 'it'\''s'.
        if (!word.empty() && word.find_first_of(" \t\n'\"\\$`") == std::string::npos) {
            line += word;
            continue;
        }
        line += '\'';
        for (char c : word)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

std::string _user() {
    const uid_t uid = geteuid();
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string _host() {
    char name[256] = "";
    // Passing one byte less than the zero-filled buffer keeps the name terminated even when
    // truncated; a failure gives an empty host.
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

std::string _joined(const std::vector<std::string>& texts, size_t from) {
    std::string all;
    for (size_t i = from; i < texts.size(); ++i)
        all += (all.empty() ? "" : "; ") + texts[i];
    return all;
}

} // namespace

CommandHistory::CommandHistory(CLI_Display& display, std::string storeDirectory, int argc,
                               char** argv, std::string note)
    : display_(display), store_(std::move(storeDirectory)), command_(_command_line(argc, argv)),
      note_(std::move(note)), user_(_user()), host_(_host()),
      start_(std::chrono::steady_clock::now()) {}

std::string CommandHistory::_folder(uint32_t serial) const {
    char name[16];
    // Serial 0x40F5849A names folder 40F5849A: eight uppercase hex digits plus the terminator fit
    // in 16 bytes.
    snprintf(name, sizeof name, "%08X", serial);
    return BuildPath(store_.c_str(), name, nullptr);
}

void CommandHistory::Begin() {
    start_ = std::chrono::steady_clock::now();
    // Record joins only errors at or after this index, so errors shown during earlier operations
    // stay out of this operation's record.
    errorsBefore_ = display_.Errors().size();
}

bool CommandHistory::_append(uint32_t serial, HistoryRecord record, const char* what) {
    record.time = HistoryTimeNow();
    record.user = user_;
    record.host = host_;
    record.command = command_;
    record.note = note_;
    const std::string folder = _folder(serial);
    std::string why;
    // A module the store has not seen gets its folder now: the attempt is history too.
    const aErr made = aDirectory_Ensure(folder.c_str(), 0755);
    // When the folder cannot be ensured, whether something already exists at the path decides
    // which of the two reasons is shown.
    if (made != aErrNone && StorePathKind(folder.c_str()) != PathKind::MISSING)
        why = folder + " is not a folder";
    else if (made != aErrNone)
        why = "its folder " + folder + " cannot be made (error " + std::to_string(made) + ")";
    else if (ModuleHistory(folder).Append(record, &why))
        return true;
    display_.message(kError, "Could not record %s in the history of module [%08X]: %s", what,
                     serial, why.c_str());
    return false;
}

bool CommandHistory::Record(uint32_t serial, const char* event, bool ok, uint32_t buildBefore,
                            uint32_t buildAfter, const std::string& transport) {
    // A failure while a stop was requested is recorded as interrupted rather than failed.
    const char* result = ok ? "ok" : StopRequest::Requested() ? "interrupted" : "failed";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return RecordResult(serial, event, result, buildBefore, buildAfter, transport,
                        _joined(display_.Errors(), errorsBefore_), seconds);
}

bool CommandHistory::RecordResult(uint32_t serial, const char* event, const char* result,
                                  uint32_t buildBefore, uint32_t buildAfter,
                                  const std::string& transport, const std::string& error,
                                  double seconds) {
    HistoryRecord record;
    record.event = event;
    record.buildBefore = buildBefore;
    record.buildAfter = buildAfter;
    record.transport = transport;
    record.result = result;
    record.error = error;
    record.seconds = seconds;
    // The temporary string lives until the full expression ends, so `what` stays valid throughout
    // _append.
    return _append(serial, record, ("the " + std::string(event)).c_str());
}

bool CommandHistory::Note(uint32_t serial) {
    HistoryRecord record;
    record.event = "note";
    record.result = "ok";
    return _append(serial, record, "the note");
}

uint32_t CommandHistory::LatestDownload(uint32_t serial) const {
    const std::string path =
        BuildPath(_folder(serial).c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    // Checking for a regular file first returns 0 for a module never stored, without loading or
    // creating anything.
    if (StorePathKind(path.c_str()) != PathKind::REGULAR_FILE)
        return 0;
    KeyValueStore attributes;
    (void)attributes.Load(path.c_str());
    return store::latestBuild(attributes, store::Latest::DOWNLOAD);
}
