#include "OptionTable.h"
#include "Parameters.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AppInfo.h"
#include "CLI_Display.h"
#include "Log.h"
#include "aDirectory.h"

namespace {

using cli::Effect;
using cli::Match;
using cli::Option;
using cli::Takes;
using cli::Usage;
using cli::UsageBlock;

// Most modules updated at the same time; each takes a thread and up to three links.
constexpr uint32_t kMostJobs = 64;

// Accumulates the digits of the given base from the start of text into the low 32 bits of
// their value; returns where the digits stop.
const char* scanDigits(const char* text, unsigned base, uint32_t* value) {
    uint32_t v = 0;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<unsigned>(*p - 'A' + 10);
        else
            break;
        v = v * base + digit; // unsigned arithmetic wraps: the low 32 bits of the true value
    }
    *value = v;
    return p;
}

uint32_t digitsArgument(const char* text, char** end, unsigned base) {
    if (text == nullptr || end == nullptr)
        return 0;
    uint32_t value = 0;
    const char* stop = scanDigits(text, base, &value);
    if (*stop != '\0')
        return 0;
    *end = const_cast<char*>(stop);
    return value;
}

const char* stripHexPrefix(const char* text, const char* logText) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", logText);
        return text + 2;
    }
    return text;
}

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// -X: hexadecimal after 0x, else decimal; unparsed characters are reported and the mask is
// ignored, without failing the parse.
bool setLogMask(CLI_Display& display, Parameters& params, const char* word) {
    params.logMaskGiven = true;
    unsigned base = 10;
    const char* p = word;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint32_t value = 0;
    p = scanDigits(p, base, &value);
    if (*p != '\0') {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X",
                        p);
        return true;
    }
    params.logMask = value;
    Log::ActivatePackage(value);
    return true;
}

// -b and -o: decimal digits, anything else reads as 0 without failing the parse.
bool setBuild(CLI_Display&, Parameters& params, const char* word) {
    char* end = nullptr;
    params.build = std::to_string(_get_int_arg(word, &end));
    return true;
}

bool setBaudRate(CLI_Display&, Parameters& params, const char* word) {
    char* end = nullptr;
    params.baudRate = _get_int_arg(word, &end);
    return true;
}

// One serial number of -d or -r: hexadecimal after an optional 0x; 0 (no digits, other
// characters, or the value 0) is reported and fails the parse, the serial keeping the 0.
bool readSerial(CLI_Display& display, uint32_t* serial, const char* word, bool router) {
    const char* digits =
        stripHexPrefix(word, router ? "Discarding '0x' router serial number prefix\n"
                                    : "Discarding '0x' serial number prefix\n");
    char* end = nullptr;
    *serial = _get_hex_arg(digits, &end);
    if (*serial != 0)
        return true;
    display.message(UpdaterDisplayInterface::ERROR,
                    router ? "Invalid router serial number obtained from argument [%s]"
                           : "Invalid serial number obtained from argument [%s]",
                    digits);
    return false;
}

// -d and -r with a comma list ("40F5849A,40F5849B"): each item as a serial number of its own,
// every error reported; the field takes the first. A word without a comma is one serial number,
// read as before.
bool setSerialList(CLI_Display& display, Parameters& params, const char* word, bool router) {
    uint32_t* field = router ? &params.routerSerial : &params.deviceSerial;
    std::vector<uint32_t>& list = router ? params.routerSerials : params.deviceSerials;
    list.clear();
    if (!router)
        params.deviceList = strchr(word, ',') != nullptr;
    bool ok = true;
    uint32_t first = 0;
    const std::string text = word;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        const std::string item =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        uint32_t serial = 0;
        if (!readSerial(display, &serial, item.c_str(), router))
            ok = false;
        else if (std::find(list.begin(), list.end(), serial) == list.end())
            list.push_back(serial);
        if (first == 0)
            first = serial;
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    *field = ok ? first : 0;
    return ok;
}

bool setDeviceSerials(CLI_Display& display, Parameters& params, const char* word) {
    return setSerialList(display, params, word, false);
}

bool setRouterSerials(CLI_Display& display, Parameters& params, const char* word) {
    return setSerialList(display, params, word, true);
}

// --jobs: a decimal number from 1 to kMostJobs.
bool setJobs(CLI_Display& display, Parameters& params, const char* word) {
    char* end = nullptr;
    const uint32_t jobs = _get_int_arg(word, &end);
    if (jobs >= 1 && jobs <= kMostJobs) {
        params.jobs = jobs;
        return true;
    }
    display.message(UpdaterDisplayInterface::ERROR,
                    "Invalid number of modules at once [%s]: 1 to %u", word, kMostJobs);
    return false;
}

// -t: compared by prefix, so "TCPIP" is accepted; anything else fails the parse.
bool setTransport(CLI_Display& display, Parameters& params, const char* word) {
    params.transportGiven = true;
    if (startsWith(word, "USB")) {
        params.transport = TRANSPORT_USB;
    } else if (startsWith(word, "TCP")) {
        params.transport = TRANSPORT_TCPIP;
    } else if (startsWith(word, "RECOVER")) {
        params.transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, "
                        "TCPIP, RECOVER",
                        word);
        params.transport = TRANSPORT_NONE;
        return false;
    }
    return true;
}

// -a: A.B.C.D or A.B.C.D:PORT (port 1 to 65535); anything else is reported and fails the parse.
bool setAddress(CLI_Display& display, Parameters& params, const char* word) {
    params.addressGiven = true;
    const std::string text = word;
    const size_t colon = text.find(':');
    in_addr address{};
    uint32_t port = 0;
    char* end = nullptr;
    bool ok = inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) == 1;
    if (ok && colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        port = _get_int_arg(digits.c_str(), &end);
        ok = !digits.empty() && digits.size() <= 5 && end != nullptr && port >= 1 && port <= 65535;
    }
    if (!ok) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid address obtained from argument [%s]", word);
        return false;
    }
    params.ipAddress = address.s_addr;
    params.ipPort = static_cast<uint16_t>(port);
    return true;
}

// The further lines of the -u entry: the built-in server.
std::string serverDefaultLine() {
    return std::string("Default: ") + AppInfo::DEFAULT_SERVER_HOST + ":" +
           AppInfo::DEFAULT_SERVER_PORT;
}

// The further lines of the -X entry: the log packages, in groups as the log has them.
std::string logPackageLines() {
    struct Package {
        const char* name;
        uint32_t bit;
        bool groupStarts;
    };
    // A second "DEBUG_Network" for the link package is intended: it is the text users know.
    static const Package kPackages[] = {
        {"DEBUG_Updater", DEBUG_Updater, false},
        {"DEBUG_History", DEBUG_History, false},
        {"DEBUG_Attributes", DEBUG_Attributes, false},
        {"DEBUG_BirdFile", DEBUG_BirdFile, false},
        {"DEBUG_Network", DEBUG_Network, false},
        {"DEBUG_ServerComm", DEBUG_ServerComm, false},
        {"DEBUG_Network", DEBUG_NetworkLink, true},
        {"DEBUG_Network_SR", DEBUG_Network_SR, false},
        {"DEBUG_Network_FIRM", DEBUG_Network_FIRM, false},
        {"DEBUG_NXPSerial", DEBUG_NXPSerial, true},
        {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E, false},
        {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR, false},
        {"DEBUG_APP", DEBUG_APP, true},
        {"DEBUG_iMXSerial", DEBUG_iMXSerial, true},
    };
    std::string lines;
    for (const Package& p : kPackages) {
        char line[64];
        snprintf(line, sizeof line, "%-20s0x%08X", p.name, p.bit);
        lines += std::string(lines.empty() ? "" : p.groupStarts ? "\n\n" : "\n") + line;
    }
    return lines;
}

// What a row sets, one maker per effect.
constexpr cli::Sets command(COMMANDS c) { return {Effect::Command, c, nullptr, nullptr, nullptr}; }
constexpr cli::Sets flag(bool Parameters::*f) {
    return {Effect::Flag, COMMANDS{}, f, nullptr, nullptr};
}
constexpr cli::Sets text(std::string Parameters::*t, bool Parameters::*given = nullptr) {
    return {Effect::Text, COMMANDS{}, given, t, nullptr};
}
constexpr cli::Sets checked(cli::CheckFunction check) {
    return {Effect::Checked, COMMANDS{}, nullptr, nullptr, check};
}
constexpr cli::Sets refused() { return {Effect::Refused, COMMANDS{}, nullptr, nullptr, nullptr}; }
constexpr cli::Sets usageOnly() {
    return {Effect::UsageOnly, COMMANDS{}, nullptr, nullptr, nullptr};
}

// A row's usage entry.
constexpr bool kBlankAfter = true;
constexpr Usage shown(UsageBlock block, const char* label, const char* help,
                      bool blankAfter = false, std::string (*moreLines)() = nullptr) {
    return {block, label, help, blankAfter, moreLines};
}
constexpr Usage unlisted() { return {UsageBlock::Unlisted, nullptr, nullptr, false, nullptr}; }
constexpr Usage hidden() { return {UsageBlock::Hidden, nullptr, nullptr, false, nullptr}; }

constexpr Option kOptions[] = {
    {"-i", Takes::Word, Match::Whole, text(&Parameters::storeDirectory),
     shown(UsageBlock::Parameters, "-i <olvarin_directory>",
           "The Olvarin directory used for storage of \n"
           "firmware files. [Default: ~/.olvarin ].")},
    {"-b", Takes::Word, Match::Whole, checked(setBuild),
     shown(UsageBlock::Parameters, "-b <build number>",
           "Build version of the firmware to transfer.\n"
           "[Default: latest version available].")},
    {"-d", Takes::Word, Match::Whole, checked(setDeviceSerials),
     shown(UsageBlock::Parameters, "-d <device>", "Device serial number of the device to access.")},
    {"-t", Takes::Word, Match::Whole, checked(setTransport),
     shown(UsageBlock::Parameters, "-t <transport type>",
           "communications method [USB,TCP,RECOVER].")},
    {"-f", Takes::Word, Match::Whole, text(&Parameters::birdFile),
     shown(UsageBlock::Parameters, "-f <bird file>", "Firmware file to be transferred to device.")},
    {"-r", Takes::Word, Match::Whole, checked(setRouterSerials),
     shown(UsageBlock::Parameters, "-r <router serial>",
           "indirect connection through router device")},
    {"-s", Takes::Word, Match::Whole, text(&Parameters::serialPort),
     shown(UsageBlock::Parameters, "-s <serial port>", "name of serial port to use for recovery")},
    {"-o", Takes::Word, Match::Whole, checked(setBaudRate),
     shown(UsageBlock::Parameters, "-o <baud rate>",
           "baud rate for serial port (2400, 4800, 9600,\n"
           "19200, 38400, 57600, 115200, 230400)")},

    {"-B", Takes::Nothing, Match::Whole, command(CMD_LIST_BUILDS),
     shown(UsageBlock::Commands, "-B", "list the Builds available for given device.", kBlankAfter)},
    {"-L", Takes::Nothing, Match::Whole, command(CMD_LIST_LOCAL_BUILDS),
     shown(UsageBlock::Commands, "-L", "list the local Builds available for given device.",
           kBlankAfter)},
    {"-D", Takes::Nothing, Match::Whole, command(CMD_DISCOVER),
     shown(UsageBlock::Commands, "-D", "Discover devices that are currently connected.",
           kBlankAfter)},
    {"-G", Takes::Nothing, Match::Whole, command(CMD_GET_BUILD),
     shown(UsageBlock::Commands, "-G",
           "Get build file from the Olvarin server and\n"
           "store on local machine for download to device.\n"
           "Must specify a specific device [\"-d\" option].\n"
           "Default is to obtain the latest build for the\n"
           "given device, override with \"-b\" option.",
           kBlankAfter)},
    {"-U", Takes::Nothing, Match::Whole, command(CMD_UPDATE),
     shown(UsageBlock::Commands, "-U",
           "Update the firmware on device specified.\n"
           "Must specify a specific device [\"-d\" option].\n"
           "Default is to download the latest build for the\n"
           "given device, override with \"-b\" option or\n"
           "specify specific BIRD file using \"-f\" option.")},
    {"-J", Takes::Nothing, Match::Whole, command(CMD_GET_JWT),
     shown(UsageBlock::Commands, "-J", "Get a JWT containing the devices software features")},
    {"-h", Takes::Nothing, Match::Whole, command(CMD_HELP),
     shown(UsageBlock::Commands, "-H or -h", "Display extended usage information.", kBlankAfter)},
    {"-H", Takes::Nothing, Match::Whole, command(CMD_HELP), unlisted()},
    {"--help", Takes::Nothing, Match::Prefix, command(CMD_HELP), unlisted()},

    {"-e", Takes::Word, Match::Whole, flag(&Parameters::echo),
     shown(UsageBlock::ExtendedParameters, "-e", "echoing of bytes enabled during recovery.",
           kBlankAfter)},
    {"-l", Takes::Word, Match::Whole, text(&Parameters::logMessage, &Parameters::logMessageGiven),
     shown(UsageBlock::ExtendedParameters, "-l 'log message'",
           "message to place in device history log")},
    // "APP.log" is intended although the stored default is "Updater.log": it is the usage text
    // users and scripts know.
    {"-k", Takes::Word, Match::Whole, text(&Parameters::logFile, &Parameters::logFileGiven),
     shown(UsageBlock::ExtendedParameters, "-k <filename>",
           "log messages written into given filename\n"
           "Default:[APP.log]")},
    {"-u", Takes::Word, Match::Whole, text(&Parameters::serverUrl),
     shown(UsageBlock::ExtendedParameters, "-u <host:port>",
           "The hostname and port of the update server", false, serverDefaultLine)},

    {"-I", Takes::Nothing, Match::Whole, command(CMD_INFO),
     shown(UsageBlock::ExtendedCommands, "-I",
           "View stored device information.\n"
           "Must either use DISCOVER command [\"-D\"] or\n"
           "specify a specific device [\"-d\" option].",
           kBlankAfter)},
    {"-OVERRIDE", Takes::Nothing, Match::Prefix, flag(&Parameters::override),
     shown(UsageBlock::ExtendedCommands, "-OVERRIDE",
           "Override the model checks for BIRD firmware files.\n"
           "This option should only be used when authorized by\n"
           "Olvarin development engineers.",
           kBlankAfter)},
    {"-N", Takes::Nothing, Match::Whole, command(CMD_FINGERPRINT),
     shown(UsageBlock::ExtendedCommands, "-N", "Get fingerprint from a device, requires -s",
           kBlankAfter)},
    {"-X", Takes::Word, Match::Whole, checked(setLogMask),
     shown(UsageBlock::ExtendedCommands, "-X <BIT_MASK>", "Bitmask for Logging", kBlankAfter,
           logPackageLines)},
    {"-C", Takes::Nothing, Match::Whole, command(CMD_CHECK_BIRD),
     shown(UsageBlock::ExtendedCommands, "-C", "Check the given BIRDFILE", kBlankAfter)},

    {"-a", Takes::Word, Match::Whole, checked(setAddress),
     shown(UsageBlock::Further, "-a <address[:port]>",
           "TCP/IP address (and port) of the device to update,\n"
           "when several modules report its serial number.\n"
           "-U looks on USB, then on TCPIP; -t USB or -t TCPIP\n"
           "looks there only.",
           kBlankAfter)},
    {"--json", Takes::Nothing, Match::Whole, flag(&Parameters::json),
     shown(UsageBlock::Scripts, "--json",
           "Print the report of -D, -B, -L, -N, -J, -I or -C as one\n"
           "JSON document on standard output; messages go to\n"
           "standard error. Fields: see \"man Updater\".",
           kBlankAfter)},

    // Several modules at once. These options were added after the established set and match
    // only as whole words: as prefixes they would take "--" (which selects --help) and each
    // other's beginnings.
    {"-d", Takes::Word, Match::Whole, usageOnly(),
     shown(UsageBlock::Fleet, "-d <serial>,<serial>...",
           "Update (-U) or check (--outdated) these modules\n"
           "together.")},
    {"--all", Takes::Nothing, Match::Whole, flag(&Parameters::allModules),
     shown(UsageBlock::Fleet, "--all",
           "With -U: every module found whose firmware\n"
           "is not the build it would get; -t, --model and\n"
           "-d narrow it.")},
    {"--jobs", Takes::Word, Match::Whole, checked(setJobs),
     shown(UsageBlock::Fleet, "--jobs <count>",
           "Modules updated at the same time, 1 to 64\n"
           "[Default: 8]. Modules behind one router go one\n"
           "after another.")},
    {"--model", Takes::Word, Match::Whole, text(&Parameters::model),
     shown(UsageBlock::Fleet, "--model <model>", "Only modules of this model (name or number).")},
    {"-r", Takes::Word, Match::Whole, usageOnly(),
     shown(UsageBlock::Fleet, "-r <router>,<router>...",
           "Also search the networks of these routers.")},
    {"--outdated", Takes::Nothing, Match::Whole, command(CMD_OUTDATED),
     shown(UsageBlock::Fleet, "--outdated",
           "List every module found with the build it runs\n"
           "and the latest build the server offers for it.",
           kBlankAfter)},

    // Parsed, and in the man page and the completion, with no line of their own in the usage.
    {"-n", Takes::Nothing, Match::Whole, flag(&Parameters::nFlag), unlisted()},
    // Known to the parser only: -Y is refused and -Z does nothing.
    {"-Y", Takes::Nothing, Match::Whole, refused(), hidden()},
    {"-Z", Takes::Word, Match::Whole, command(CMD_Z), hidden()},
};

constexpr bool sameWord(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Rows the parser can act on: an argument for what reads one, a parsed row of the same word
// before a second usage entry, and Prefix only where a beginning can be shorter than the word.
constexpr bool rowIsSound(const Option& o, size_t row) {
    const Effect e = o.sets.effect;
    if ((e == Effect::Text || e == Effect::Checked) && o.takes != Takes::Word)
        return false;
    if (o.match == Match::Prefix && (o.word[0] == '\0' || o.word[1] == '\0' || o.word[2] == '\0'))
        return false;
    if (e != Effect::UsageOnly)
        return true;
    for (size_t k = 0; k < row; ++k)
        if (kOptions[k].sets.effect != Effect::UsageOnly && sameWord(kOptions[k].word, o.word))
            return true;
    return false;
}

constexpr bool tableIsSound() {
    for (size_t row = 0; row < sizeof kOptions / sizeof kOptions[0]; ++row)
        if (!rowIsSound(kOptions[row], row))
            return false;
    return true;
}
static_assert(tableIsSound(), "an option row the parser cannot act on");

// Sets what the option sets; false when it makes the parse fail.
bool applyOption(CLI_Display& display, Parameters& params, const Option& option,
                 const char* argument) {
    const cli::Sets& sets = option.sets;
    switch (sets.effect) {
    case Effect::Command:
        params.commands.Set(sets.command);
        params.help = params.help || sets.command == CMD_HELP;
        return true;
    case Effect::Flag:
        params.*sets.flag = true;
        return true;
    case Effect::Text:
        params.*sets.text = argument;
        if (sets.flag != nullptr)
            params.*sets.flag = true;
        return true;
    case Effect::Checked:
        return sets.check(display, params, argument);
    case Effect::Refused:
        display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]", option.word);
        return false;
    case Effect::UsageOnly:
        break;
    }
    return true;
}

// The argument of an option at argv[*i]: after its "=", or the next word (taken, *i advanced,
// and logged) when that is no option. False when the option is dropped: one that takes a word
// has none (the next word, if any, is read as an option of its own), or one that takes none
// was given an "=" argument.
bool optionArgument(const Option& option, const char* eq, int argc, char** argv, int* i,
                    const char** argument, std::vector<const char*>* optionWords) {
    *argument = nullptr;
    if (option.takes == Takes::Nothing)
        return eq == nullptr;
    if (eq != nullptr) {
        *argument = eq + 1;
        return true;
    }
    if (*i + 1 < argc && argv[*i + 1][0] != '-') {
        *argument = argv[++*i];
        optionWords->push_back(*argument);
        return true;
    }
    return false;
}

// What one option word did to the parse.
enum class WordEnd { Taken, Failed, Help };

// The option at argv[*i] (an unknown or dropped one does nothing); *i is advanced past an
// argument it takes.
WordEnd takeOption(CLI_Display& display, Parameters& params, int argc, char** argv, int* i,
                   std::vector<const char*>* optionWords) {
    const char* word = argv[*i];
    const char* eq = strchr(word, '=');
    const Option* option =
        cli::findOption(eq ? std::string(word, static_cast<size_t>(eq - word)) : word);
    const char* argument = nullptr;
    if (option == nullptr || !optionArgument(*option, eq, argc, argv, i, &argument, optionWords))
        return WordEnd::Taken;
    const bool ok = applyOption(display, params, *option, argument);
    // A help option ends the parse however the options before it went.
    if (option->sets.effect == Effect::Command && option->sets.command == CMD_HELP)
        return WordEnd::Help;
    return ok ? WordEnd::Taken : WordEnd::Failed;
}

std::string programName(const char* path) {
    if (path == nullptr)
        return "";
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

void logWords(const Parameters* params, int argc, char** argv,
              const std::vector<const char*>& optionWords,
              const std::vector<const char*>& strayWords) {
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->programName.c_str());
    if (argc > 0)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[0]);
    for (const char* w : optionWords)
        Log::log(DEBUG_APP, "\t[%s]\n", w);
    for (const char* w : strayWords)
        Log::log(DEBUG_APP, "\t[%s]\n", w);
}

} // namespace

namespace cli {

OptionRows optionTable() { return {kOptions, sizeof kOptions / sizeof kOptions[0]}; }

const Option* findOption(const std::string& word) {
    for (const Option& o : kOptions)
        if (o.sets.effect != Effect::UsageOnly && word == o.word)
            return &o;
    const Option* found = nullptr;
    for (const Option& o : kOptions) {
        if (o.match != Match::Prefix || strncmp(o.word, word.c_str(), word.size()) != 0)
            continue;
        if (found != nullptr)
            return nullptr; // ambiguous
        found = &o;
    }
    return found;
}

} // namespace cli

Parameters::Parameters() : serverUrl(AppInfo::DEFAULT_SERVER_URL) {
    char home[2048] = "";
    if (aDirectory_GetHomeDirectory(home, sizeof(home)) == aErrNone)
        homeDirectory = home;
}

uint32_t _get_hex_arg(const char* text, char** end) { return digitsArgument(text, end, 16); }

uint32_t _get_int_arg(const char* text, char** end) { return digitsArgument(text, end, 10); }

int validateParams(Parameters*) { return 0; }

void releaseParams(Parameters* params) {
    if (params == nullptr)
        return;
    free(params->reservedBuffer);
    params->reservedBuffer = nullptr;
}

int getParams(CLI_Display& display, int argc, char** argv, Parameters* params) {
    if (params == nullptr)
        return 1;
    if (argc > 0)
        params->programName = programName(argv[0]);

    bool failed = false;
    // Words are logged as a permuting parser leaves them: options first, stray words last.
    std::vector<const char*> optionWords, strayWords;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word == nullptr || word[0] != '-') {
            strayWords.push_back(word ? word : "");
            continue;
        }
        optionWords.push_back(word);
        const WordEnd end = takeOption(display, *params, argc, argv, &i, &optionWords);
        failed = failed || end == WordEnd::Failed;
        if (end == WordEnd::Help) {
            logWords(params, argc, argv, optionWords, strayWords);
            return 0;
        }
    }
    logWords(params, argc, argv, optionWords, strayWords);
    if (failed)
        return 1;
    return validateParams(params);
}
