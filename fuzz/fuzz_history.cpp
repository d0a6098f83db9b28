// The history reader on arbitrary bytes, whole or as a tail: every record it returns must
// encode to a line that decodes to the same record, and (for one input in eight) the file
// reader must agree with the parser on a file holding the bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ModuleHistory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    for (bool whole : {true, false}) {
        const HistoryReading reading = ModuleHistory::Parse(bytes, size, whole, 7);
        for (const HistoryRecord& r : reading.records) {
            HistoryRecord again;
            std::string why;
            if (!ModuleHistory::Decode(ModuleHistory::Encode(r), &again, &why))
                __builtin_trap();
            // Texts with invalid UTF-8 are replaced on encoding; the rest must come back.
            const std::string line = ModuleHistory::Encode(again);
            if (ModuleHistory::Encode(r) != line)
                __builtin_trap();
        }
    }
    // A memory file system where there is one.
    static const std::string folder =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_history." +
        std::to_string(getpid());
    // Made once, removed when the process ends.
    static const struct Folder {
        explicit Folder(const std::string& path) : path(path) { mkdir(path.c_str(), 0700); }
        ~Folder() { rmdir(path.c_str()); }
        std::string path;
    } made(folder);
    // The file round costs system calls: one input in eight takes it.
    static unsigned count = 0;
    if (++count % 8 != 0)
        return 0;
    const std::string path = folder + "/" + ModuleHistory::FILE_NAME;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    const HistoryReading read = ModuleHistory(folder).Read();
    const HistoryReading parsed = ModuleHistory::Parse(bytes, size, true, 0);
    if (read.records.size() != parsed.records.size())
        __builtin_trap();
    remove(path.c_str());
    return 0;
}
