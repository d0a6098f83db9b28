#include "Parameters.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AppInfo.h"
#include "CLI_Display.h"
#include "Log.h"
#include "aDirectory.h"

namespace {

enum OptionKind { KIND_COMMAND, KIND_HELP, KIND_PARAMETER };

enum OptionId {
    OPT_B,
    OPT_L,
    OPT_D,
    OPT_G,
    OPT_I,
    OPT_U,
    OPT_OVERRIDE,
    OPT_N,
    OPT_Y,
    OPT_C,
    OPT_J,
    OPT_h,
    OPT_H,
    OPT_HELP,
    OPT_n,
    OPT_X,
    OPT_Z,
    OPT_i,
    OPT_b,
    OPT_d,
    OPT_t,
    OPT_f,
    OPT_r,
    OPT_s,
    OPT_o,
    OPT_e,
    OPT_l,
    OPT_k,
    OPT_u,
    // Several modules at once.
    OPT_ALL,
    OPT_JOBS,
    OPT_MODEL,
    OPT_OUTDATED,
    OPT_a,
    OPT_JSON,
};

struct Option {
    const char* name;
    OptionKind kind;
    bool takesWord;
    OptionId id;
};

constexpr Option kOptions[] = {
    {"-B", KIND_COMMAND, false, OPT_B},
    {"-L", KIND_COMMAND, false, OPT_L},
    {"-D", KIND_COMMAND, false, OPT_D},
    {"-G", KIND_COMMAND, false, OPT_G},
    {"-I", KIND_COMMAND, false, OPT_I},
    {"-U", KIND_COMMAND, false, OPT_U},
    {"-OVERRIDE", KIND_COMMAND, false, OPT_OVERRIDE},
    {"-N", KIND_COMMAND, false, OPT_N},
    {"-Y", KIND_COMMAND, false, OPT_Y},
    {"-C", KIND_COMMAND, false, OPT_C},
    {"-J", KIND_COMMAND, false, OPT_J},
    {"-h", KIND_HELP, false, OPT_h},
    {"-H", KIND_HELP, false, OPT_H},
    {"--help", KIND_HELP, false, OPT_HELP},
    {"-n", KIND_PARAMETER, false, OPT_n},
    {"-X", KIND_PARAMETER, true, OPT_X},
    {"-Z", KIND_PARAMETER, true, OPT_Z},
    {"-i", KIND_PARAMETER, true, OPT_i},
    {"-b", KIND_PARAMETER, true, OPT_b},
    {"-d", KIND_PARAMETER, true, OPT_d},
    {"-t", KIND_PARAMETER, true, OPT_t},
    {"-f", KIND_PARAMETER, true, OPT_f},
    {"-r", KIND_PARAMETER, true, OPT_r},
    {"-s", KIND_PARAMETER, true, OPT_s},
    {"-o", KIND_PARAMETER, true, OPT_o},
    {"-e", KIND_PARAMETER, true, OPT_e},
    {"-l", KIND_PARAMETER, true, OPT_l},
    {"-k", KIND_PARAMETER, true, OPT_k},
    {"-u", KIND_PARAMETER, true, OPT_u},
    {"-a", KIND_PARAMETER, true, OPT_a},
    {"--json", KIND_PARAMETER, false, OPT_JSON},
};

// The options for several modules at once match only as whole words: as prefixes they would
// take "--" (which selects --help) and each other's beginnings.
constexpr Option kFleetOptions[] = {
    {"--all", KIND_PARAMETER, false, OPT_ALL},
    {"--jobs", KIND_PARAMETER, true, OPT_JOBS},
    {"--model", KIND_PARAMETER, true, OPT_MODEL},
    {"--outdated", KIND_COMMAND, false, OPT_OUTDATED},
};

// Most modules updated at the same time; each takes a thread and up to three links.
constexpr uint32_t kMostJobs = 64;
// Options added after the established set match only in full, so that the prefixes users
// know keep selecting what they did ("--" and "--he" are --help).
bool _whole_word_only(const Option& o) { return o.id == OPT_JSON; }

// Whole-word match first; otherwise a word that is a prefix of exactly one multi-character
// option selects it (-OV, --he). Single letters match only in full.
const Option* _find_option(const std::string& name) {
    for (const Option& o : kOptions)
        if (name == o.name)
            return &o;
    for (const Option& o : kFleetOptions)
        if (name == o.name)
            return &o;
    const Option* found = nullptr;
    for (const Option& o : kOptions) {
        if (strlen(o.name) <= 2 || _whole_word_only(o))
            continue;
        if (strncmp(o.name, name.c_str(), name.size()) == 0) {
            if (found != nullptr)
                return nullptr; // ambiguous
            found = &o;
        }
    }
    return found;
}

// Accumulates the digits of the given base from the start of text into the low 32 bits of
// their value; returns where the digits stop.
const char* _scan_digits(const char* text, unsigned base, uint32_t* value) {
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

uint32_t _get_digits_arg(const char* text, char** end, unsigned base) {
    if (text == nullptr || end == nullptr)
        return 0;
    uint32_t value = 0;
    const char* stop = _scan_digits(text, base, &value);
    if (*stop != '\0')
        return 0;
    *end = const_cast<char*>(stop);
    return value;
}

const char* _strip_hex_prefix(const char* text, const char* logText) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", logText);
        return text + 2;
    }
    return text;
}

bool _starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// -X: hexadecimal after 0x, else decimal; unparsed characters are reported and the mask is
// ignored, without failing the parse.
void _set_log_mask(CLI_Display& display, Parameters* params, const char* word) {
    params->logMaskGiven = true;
    unsigned base = 10;
    const char* p = word;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint32_t value = 0;
    p = _scan_digits(p, base, &value);
    if (*p != '\0') {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X",
                        p);
        return;
    }
    params->logMask = value;
    Log::ActivatePackage(value);
}

// -d and -r: hexadecimal after an optional 0x; 0 (no digits, other characters, or the value 0)
// is reported and fails the parse, the field keeping the 0.
bool _set_serial(CLI_Display& display, uint32_t* field, const char* word, bool router) {
    const char* digits =
        _strip_hex_prefix(word, router ? "Discarding '0x' router serial number prefix\n"
                                       : "Discarding '0x' serial number prefix\n");
    char* end = nullptr;
    *field = _get_hex_arg(digits, &end);
    if (*field != 0)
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
bool _set_serial_list(CLI_Display& display, Parameters* params, const char* word, bool router) {
    uint32_t* field = router ? &params->routerSerial : &params->deviceSerial;
    std::vector<uint32_t>& list = router ? params->routerSerials : params->deviceSerials;
    list.clear();
    if (!router)
        params->deviceList = strchr(word, ',') != nullptr;
    bool ok = true;
    uint32_t first = 0;
    const std::string text = word;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        const std::string item =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        uint32_t serial = 0;
        if (!_set_serial(display, &serial, item.c_str(), router))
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

// --jobs: a decimal number from 1 to kMostJobs.
bool _set_jobs(CLI_Display& display, Parameters* params, const char* word) {
    char* end = nullptr;
    const uint32_t jobs = _get_int_arg(word, &end);
    if (jobs >= 1 && jobs <= kMostJobs) {
        params->jobs = jobs;
        return true;
    }
    display.message(UpdaterDisplayInterface::ERROR,
                    "Invalid number of modules at once [%s]: 1 to %u", word, kMostJobs);
    return false;
}

// -t: compared by prefix, so "TCPIP" is accepted; anything else fails the parse.
bool _set_transport(CLI_Display& display, Parameters* params, const char* word) {
    params->transportGiven = true;
    if (_starts_with(word, "USB")) {
        params->transport = TRANSPORT_USB;
    } else if (_starts_with(word, "TCP")) {
        params->transport = TRANSPORT_TCPIP;
    } else if (_starts_with(word, "RECOVER")) {
        params->transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, "
                        "TCPIP, RECOVER",
                        word);
        params->transport = TRANSPORT_NONE;
        return false;
    }
    return true;
}

// -a: A.B.C.D or A.B.C.D:PORT (port 1 to 65535); anything else is reported and fails the parse.
bool _set_address(CLI_Display& display, Parameters* params, const char* word) {
    params->addressGiven = true;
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
    params->ipAddress = address.s_addr;
    params->ipPort = static_cast<uint16_t>(port);
    return true;
}

// The options that only select a command (-h, -H and --help also set the help flag).
struct CommandOption {
    OptionId id;
    COMMANDS command;
};
constexpr CommandOption kCommandOptions[] = {
    {OPT_B, CMD_LIST_BUILDS}, {OPT_L, CMD_LIST_LOCAL_BUILDS},
    {OPT_D, CMD_DISCOVER},    {OPT_G, CMD_GET_BUILD},
    {OPT_I, CMD_INFO},        {OPT_U, CMD_UPDATE},
    {OPT_N, CMD_FINGERPRINT}, {OPT_C, CMD_CHECK_BIRD},
    {OPT_J, CMD_GET_JWT},     {OPT_h, CMD_HELP},
    {OPT_H, CMD_HELP},        {OPT_HELP, CMD_HELP},
    {OPT_Z, CMD_Z},           {OPT_OUTDATED, CMD_OUTDATED},
};

// Sets the command the option selects; false when it selects none.
bool _apply_command(Parameters* params, OptionId id) {
    for (const CommandOption& c : kCommandOptions) {
        if (c.id != id)
            continue;
        params->commands.Set(c.command);
        if (c.command == CMD_HELP)
            params->help = true;
        return true;
    }
    return false;
}

// Options that switch something on.
bool _apply_flag(Parameters* params, OptionId id) {
    switch (id) {
    case OPT_OVERRIDE:
        params->override = true;
        return true;
    case OPT_n:
        params->nFlag = true;
        return true;
    case OPT_e:
        params->echo = true;
        return true;
    case OPT_ALL:
        params->allModules = true;
        return true;
    case OPT_JSON:
        params->json = true;
        return true;
    default:
        return false;
    }
}

// Options that take their text as it is.
bool _apply_text(Parameters* params, OptionId id, const char* word) {
    switch (id) {
    case OPT_i:
        params->storeDirectory = word;
        return true;
    case OPT_f:
        params->birdFile = word;
        return true;
    case OPT_s:
        params->serialPort = word;
        return true;
    case OPT_l:
        params->logMessage = word;
        params->logMessageGiven = true;
        return true;
    case OPT_k:
        params->logFile = word;
        params->logFileGiven = true;
        return true;
    case OPT_u:
        params->serverUrl = word;
        return true;
    case OPT_MODEL:
        params->model = word;
        return true;
    default:
        return false;
    }
}

// Options whose value is read and checked; false when it makes the parse fail.
bool _apply_value(CLI_Display& display, Parameters* params, OptionId id, const char* word) {
    char* end = nullptr;
    switch (id) {
    case OPT_X:
        _set_log_mask(display, params, word);
        return true;
    case OPT_b:
        params->build = std::to_string(_get_int_arg(word, &end));
        return true;
    case OPT_o:
        params->baudRate = _get_int_arg(word, &end);
        return true;
    case OPT_d:
        return _set_serial_list(display, params, word, false);
    case OPT_r:
        return _set_serial_list(display, params, word, true);
    case OPT_t:
        return _set_transport(display, params, word);
    case OPT_JOBS:
        return _set_jobs(display, params, word);
    case OPT_a:
        return _set_address(display, params, word);
    default:
        return true;
    }
}

// Applies one option; returns false when it makes the parse fail.
bool _apply_option(CLI_Display& display, Parameters* params, const Option& option,
                   const char* word) {
    if (option.id == OPT_Y) {
        display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]", "-Y");
        return false;
    }
    if (_apply_command(params, option.id) || _apply_flag(params, option.id) ||
        _apply_text(params, option.id, word))
        return true;
    return _apply_value(display, params, option.id, word);
}

std::string _program_name(const char* path) {
    if (path == nullptr)
        return "";
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

void _log_words(const Parameters* params, int argc, char** argv,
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

Parameters::Parameters() : serverUrl(AppInfo::DEFAULT_SERVER_URL) {
    char home[2048] = "";
    if (aDirectory_GetHomeDirectory(home, sizeof(home)) == aErrNone)
        homeDirectory = home;
}

uint32_t _get_hex_arg(const char* text, char** end) { return _get_digits_arg(text, end, 16); }

uint32_t _get_int_arg(const char* text, char** end) { return _get_digits_arg(text, end, 10); }

int _validate_params(Parameters*) { return 0; }

void _release_params(Parameters* params) {
    if (params == nullptr)
        return;
    free(params->reservedBuffer);
    params->reservedBuffer = nullptr;
}

// The argument of an option at argv[*i]: after its "=", or the next word (taken, *i advanced,
// and logged) when that is no option. False when the option is dropped: one that takes a word
// has none (the next word, if any, is read as an option of its own), or one that takes none
// was given an "=" argument.
bool _option_argument(const Option& option, const char* eq, int argc, char** argv, int* i,
                      const char** argument, std::vector<const char*>* optionWords) {
    *argument = nullptr;
    if (!option.takesWord)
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

int _get_params(CLI_Display& display, int argc, char** argv, Parameters* params) {
    if (params == nullptr)
        return 1;
    if (argc > 0)
        params->programName = _program_name(argv[0]);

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
        const char* eq = strchr(word, '=');
        std::string name = eq ? std::string(word, static_cast<size_t>(eq - word)) : word;
        const Option* option = _find_option(name);
        if (option == nullptr)
            continue;
        const char* argument = nullptr;
        if (!_option_argument(*option, eq, argc, argv, &i, &argument, &optionWords))
            continue;
        if (!_apply_option(display, params, *option, argument))
            failed = true;
        if (option->kind == KIND_HELP) {
            _log_words(params, argc, argv, optionWords, strayWords);
            return 0;
        }
    }
    _log_words(params, argc, argv, optionWords, strayWords);
    if (failed)
        return 1;
    return _validate_params(params);
}
