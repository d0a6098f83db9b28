// The command line's options, one row each: the word, how it takes its argument, what it sets
// in Parameters and its entry in the usage text. The parser (CommandLine.cpp), the usage text
// (Usage.cpp) and the tests that hold the man page and the completion to the program all read
// this one table, so an option added here is parsed, shown and checked alike.
//
// The table is constant data, made before main and never changed: any thread may read it.
#ifndef KORVEL_OPTIONTABLE_H
#define KORVEL_OPTIONTABLE_H

#include <cstddef>
#include <string>

#include "Parameters.h"

class CLI_Display;

namespace cli {

// How an option takes its argument.
enum class Takes {
    Nothing, // an "=" argument drops the option
    Word,    // after "=", or the next word when that is no option; without one it is dropped
};

// How a word selects the option. Single letters always match in full.
enum class Match {
    Whole,  // only the whole word
    Prefix, // also a beginning shared with no other Prefix option (-OV, --he), as users know
};

// What an option does to Parameters.
enum class Effect {
    Command,   // sets `command` in Parameters::commands (CMD_HELP also sets help and ends parsing)
    Flag,      // sets the bool `flag`
    Text,      // copies its argument into `text`, and sets `flag` (when not null)
    Checked,   // `check` reads and checks the argument; false makes the parse fail
    Refused,   // reported as "Unhandled command" and makes the parse fail
    UsageOnly, // a second usage entry of an option above: the parser passes over this row
};

// Reads an option's argument (null for an option that takes none) into params; reports what is
// wrong on display and returns false when it makes the parse fail.
using CheckFunction = bool (*)(CLI_Display& display, Parameters& params, const char* argument);

struct Sets {
    Effect effect;
    COMMANDS command;
    bool Parameters::*flag;
    std::string Parameters::*text;
    CheckFunction check;
};

// Where the usage entry stands. The full usage text shows the blocks in this order (with the
// samples after ExtendedCommands and after Fleet); within a block, rows keep the table's order.
enum class UsageBlock {
    Parameters,
    Commands,
    ExtendedParameters, // with -X given before the help option only
    ExtendedCommands,   // likewise
    Further,
    Scripts,
    Fleet,
    Unlisted, // no entry in the usage text; the man page and the completion name it
    Hidden,   // nowhere: not in the usage text, the man page or the completion
};

// One entry of the usage text: "     <label padded to 25>- <first line>", the further lines of
// `help` ('\n' between lines, an empty line stands alone) under it, then the lines that
// `moreLines` makes (when not null), then a blank line when blankAfter.
struct Usage {
    UsageBlock block;
    const char* label;
    const char* help;
    bool blankAfter;
    std::string (*moreLines)();
};

struct Option {
    const char* word; // as typed, with its dashes: "-U", "--json"
    Takes takes;
    Match match;
    Sets sets;
    Usage usage;
};

// The rows in usage order; iterate with a range-for.
struct OptionRows {
    const Option* first;
    size_t count;
    const Option* begin() const { return first; }
    const Option* end() const { return first + count; }
};
OptionRows optionTable();

// The row the word (without any "=argument") selects: the row of that whole word, else the one
// Prefix row it begins (a single letter only in full). Null when none or more than one match;
// UsageOnly rows are never returned.
const Option* findOption(const std::string& word);

} // namespace cli

#endif
