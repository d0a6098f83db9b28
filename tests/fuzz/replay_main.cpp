// Feeds every file of the folders (or files) named on the command line to a fuzz target's entry
// point, in name order. A fault aborts; a folder without a single input fails, so that a moved
// or emptied folder is not taken for a pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool _replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so that a read past the end is caught.
    uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (copy == nullptr)
        return false;
    if (!bytes.empty())
        memcpy(copy, bytes.data(), bytes.size());
    (void)LLVMFuzzerTestOneInput(copy, bytes.size());
    free(copy);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        if (std::filesystem::is_directory(argv[i], error)) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i], error))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(argv[i], error)) {
            files.push_back(argv[i]);
        }
        std::sort(files.begin(), files.end());
        if (files.empty()) {
            fprintf(stderr, "no inputs in %s\n", argv[i]);
            return 1;
        }
        for (const auto& file : files) {
            if (!_replay(file)) {
                fprintf(stderr, "cannot read %s\n", file.c_str());
                return 1;
            }
        }
        printf("%zu inputs of %s replayed\n", files.size(), argv[i]);
    }
    return argc > 1 ? 0 : 1;
}
