// Prints the word of every option that the man page and the completion must name, one a line,
// each once: the rows of the program's own option table that are not hidden.
#include "OptionTable.h"

#include <cstdio>
#include <set>
#include <string>

int main() {
    std::set<std::string> printed;
    for (const cli::Option& option : cli::optionTable())
        if (option.usage.block != cli::UsageBlock::Hidden && printed.insert(option.word).second)
            printf("%s\n", option.word);
    return 0;
}
