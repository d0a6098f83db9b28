// Command-line parsing into Parameters, called in-process so each field can be checked.
#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Parsed {
    int result;
    Parameters params;
};

// Runs getParams in-process on a made-up command line. It inserts a fixed program path as argv[0]
// and builds a char* argv that points into the strings of the copied vector, ending with a null
// entry. The vector must not be resized after that, or the pointers go stale. It returns the parse
// result together with the filled Parameters.
Parsed parse(std::vector<std::string> words) {
    // Static, so one display serves every call in the test binary.
    static CLI_Display display; // messages go to the test's own stderr
    // getParams expects the program path first; StartValues expects programName to come out as
    // "Updater", the last part of this path, not the whole path.
    words.insert(words.begin(), "/usr/local/bin/Updater");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // argc is words.size(), taken before this push, so the terminating null is not counted, as the
    // argv convention requires.
    argv.push_back(nullptr);
    Parsed p{0, Parameters()};
    // Cleared before the parse so an earlier test's mask cannot change this run, and cleared after
    // so a -X word parsed here cannot leave logging on for later tests.
    Log::package_bitmask = 0;
    p.result = getParams(display, static_cast<int>(words.size()), argv.data(), &p.params);
    Log::package_bitmask = 0;
    return p;
}

} // namespace

// An empty command line succeeds and leaves the start values: no commands, transport 1 (the value
// "-t USB" gives), 115200 baud, an appending log mode and no build.
TEST(Parameters, StartValues) {
    Parsed p = parse({});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Bits(), 0u);
    EXPECT_EQ(p.params.transport, 1);
    EXPECT_FALSE(p.params.transportGiven);
    EXPECT_EQ(p.params.baudRate, 115200u);
    EXPECT_EQ(p.params.logMode, "a+");
    EXPECT_EQ(p.params.logFile, "Updater.log");
    EXPECT_EQ(p.params.programName, "Updater");
    // Only the end of the default server URL is fixed here; the host part is not checked.
    EXPECT_EQ(p.params.serverUrl.substr(p.params.serverUrl.size() - 6), "/cgi/u");
    EXPECT_TRUE(p.params.build.empty());
}

// Each row gives the words and the exact command bitmask expected. Every row must still return 0,
// even where a word is dropped or ignored.
TEST(Parameters, CommandBits) {
    struct Case {
        std::vector<std::string> words;
        uint32_t bits;
    } cases[] = {
        {{"-B"}, CMD_LIST_BUILDS},
        {{"-L"}, CMD_LIST_LOCAL_BUILDS},
        {{"-D", "-G"}, CMD_DISCOVER | CMD_GET_BUILD},
        {{"-I", "-U", "-N", "-C", "-J"},
         CMD_INFO | CMD_UPDATE | CMD_FINGERPRINT | CMD_CHECK_BIRD | CMD_GET_JWT},
        {{"-Z", "anything"}, CMD_Z},
        {{"-Z"}, 0},              // a word-taking option standing last is dropped
        {{"-GU", "-d", "12"}, 0}, // letters do not combine
        {{"-g", "-u", "x"}, 0},   // case-sensitive: -u is the server URL, -g nothing
        {{"stray.bird", "-U"}, CMD_UPDATE},
        {{"-B=1"}, 0},      // "=" argument to an option without one
        {{"-OVERRIDE"}, 0}, // sets override only
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.words);
        // The first word labels the row in a failure message.
        EXPECT_EQ(p.result, 0) << c.words[0];
        EXPECT_EQ(p.params.commands.Bits(), c.bits) << c.words[0];
    }
}

TEST(Parameters, PrefixMatchingOfLongOptions) {
    // Any leading part of -OVERRIDE down to "-O" sets override.
    for (const char* word : {"-O", "-OV", "-OVERRI", "-OVERRIDE"}) {
        Parsed p = parse({word});
        EXPECT_TRUE(p.params.override) << word;
    }
    // Longer text, lower case or a bare dash selects no long option, so override stays false.
    for (const char* word : {"-OVERRIDEX", "-o", "-"}) {
        Parsed p = parse({word, "-U"});
        EXPECT_FALSE(p.params.override) << word;
    }
    // "--" and "--he" are leading parts of --help, so they set both the help flag and the CMD_HELP
    // bit.
    for (const char* word : {"--help", "--he", "--"}) {
        Parsed p = parse({word});
        EXPECT_TRUE(p.params.help) << word;
        EXPECT_TRUE(p.params.commands.IsSet(CMD_HELP)) << word;
    }
    // An option added later matches only in full: its prefixes select nothing.
    for (const char* word : {"--json", "--j", "--js", "--jsonx", "--json=1"}) {
        Parsed p = parse({word, "-U"});
        // Only the exact word "--json" turns json on, even with an "=" argument appended.
        EXPECT_EQ(p.params.json, std::string(word) == "--json") << word;
        EXPECT_FALSE(p.params.help) << word;
    }
}

// -d and -r read hexadecimal, with or without 0x or 0X, from the next word or after "=". Zero,
// non-hex text, a bare prefix or empty text give result 1 and leave the field 0. Extra digits keep
// the low 32 bits: 1234567890ABCDEF gives 0x90ABCDEF.
TEST(Parameters, SerialNumbers) {
    struct Case {
        std::vector<std::string> words;
        int result;
        uint32_t device;
        uint32_t router;
    } cases[] = {
        {{"-d", "40F5849A"}, 0, 0x40F5849A, 0},
        {{"-d", "0x40F5849A"}, 0, 0x40F5849A, 0},
        {{"-d=0X40f5849a"}, 0, 0x40F5849A, 0},
        {{"-d", "0"}, 1, 0, 0},
        {{"-d", "XYZ"}, 1, 0, 0},
        {{"-d", "0x"}, 1, 0, 0},
        {{"-d="}, 1, 0, 0},
        {{"-d", "1234567890ABCDEF"}, 0, 0x90ABCDEF, 0}, // low 32 bits
        {{"-r", "D272031D"}, 0, 0, 0xD272031D},
        {{"-r", "0xG"}, 1, 0, 0},
        {{"-d", "-U"}, 0, 0, 0}, // -d is dropped and -U read as an option
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.words);
        // Several rows start with the same option, so the label also carries the second word.
        std::string label = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        EXPECT_EQ(p.result, c.result) << label;
        EXPECT_EQ(p.params.deviceSerial, c.device) << label;
        EXPECT_EQ(p.params.routerSerial, c.router) << label;
    }
    // The same words as the last row: a word that starts with a dash is not taken as the serial,
    // so -U still sets its command.
    EXPECT_TRUE(parse({"-d", "-U"}).params.commands.IsSet(CMD_UPDATE));
}

// -t maps USB to 1, TCP to 2 (TCPIPX gives 2 as well) and RECOVERY to 255; lower-case "usb" fails
// and leaves 0. -b keeps its value as decimal text cut to 32 bits: "12a" gives "0", and 4294967297
// = 2^32 + 1 gives "1". -o "96k" yields baud 0 without failing.
TEST(Parameters, TransportBuildAndBaud) {
    struct Case {
        std::vector<std::string> words;
        int result;
        int32_t transport;
        const char* build;
        uint32_t baud;
    } cases[] = {
        {{"-t", "USB"}, 0, 1, "", 115200},    {{"-t", "TCP"}, 0, 2, "", 115200},
        {{"-t", "TCPIPX"}, 0, 2, "", 115200}, {{"-t=RECOVERY"}, 0, 255, "", 115200},
        {{"-t", "usb"}, 1, 0, "", 115200},    {{"-b", "99528558"}, 0, 1, "99528558", 115200},
        {{"-b", "12a"}, 0, 1, "0", 115200},   {{"-b", "4294967297"}, 0, 1, "1", 115200},
        {{"-o", "9600"}, 0, 1, "", 9600},     {{"-o", "96k"}, 0, 1, "", 0},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.words);
        EXPECT_EQ(p.result, c.result) << c.words[0];
        EXPECT_EQ(p.params.transport, c.transport) << c.words[0];
        EXPECT_EQ(p.params.build, c.build) << c.words[0];
        EXPECT_EQ(p.params.baudRate, c.baud) << c.words[0];
    }
    // transportGiven is set even when the transport name is refused.
    EXPECT_TRUE(parse({"-t", "usb"}).params.transportGiven);
}

// -a: the address of a module on TCP/IP, with its port or without.
TEST(Parameters, ModuleAddress) {
    struct Case {
        const char* word;
        int result;
        const char* address; // dotted, as it must be stored
        uint16_t port;
    } cases[] = {
        {"192.0.2.2", 0, "192.0.2.2", 0},
        {"192.0.2.2:9000", 0, "192.0.2.2", 9000},
        {"10.0.0.1:65535", 0, "10.0.0.1", 65535},
        {"192.0.2.2:0", 1, nullptr, 0},
        {"192.0.2.2:65536", 1, nullptr, 0},
        {"192.0.2.2:4294967297", 1, nullptr, 0}, // no wrap to port 1
        {"192.0.2.2:", 1, nullptr, 0},
        {"192.0.2.2:90x", 1, nullptr, 0},
        {"192.0.2", 1, nullptr, 0},
        {"host.example", 1, nullptr, 0},
        {"", 1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        Parsed p = parse({std::string("-a=") + c.word});
        EXPECT_EQ(p.result, c.result);
        EXPECT_TRUE(p.params.addressGiven);
        // Zeroed, so rows with a null address expect ipAddress 0.
        in_addr want{};
        if (c.address) {
            // inet_pton returns 1 only for valid dotted text; the ASSERT stops the row if the
            // table itself is wrong.
            ASSERT_EQ(inet_pton(AF_INET, c.address, &want), 1);
        }
        // s_addr is in network byte order, so ipAddress is expected in that order.
        EXPECT_EQ(p.params.ipAddress, want.s_addr);
        EXPECT_EQ(p.params.ipPort, c.port);
    }
    EXPECT_FALSE(parse({"-U"}).params.addressGiven);
}

// Word options accept the next word or the "=" form; -n stands alone, while -e takes a word, here
// "yes".
TEST(Parameters, WordParameters) {
    Parsed p = parse({"-i", "/data", "-f=fw.bird", "-s", "/dev/ttyS1", "-l", "note", "-k", "x.log",
                      "-u", "http://127.0.0.1:1/cgi/u", "-n", "-e", "yes"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.storeDirectory, "/data");
    EXPECT_EQ(p.params.birdFile, "fw.bird");
    EXPECT_EQ(p.params.serialPort, "/dev/ttyS1");
    EXPECT_EQ(p.params.logMessage, "note");
    EXPECT_EQ(p.params.logFile, "x.log");
    EXPECT_EQ(p.params.serverUrl, "http://127.0.0.1:1/cgi/u");
    EXPECT_TRUE(p.params.nFlag);
    EXPECT_TRUE(p.params.echo);

    // -e followed by an option word takes nothing, so echo stays off and -U is read as a command.
    Parsed dropped = parse({"-e", "-U"});
    EXPECT_FALSE(dropped.params.echo);
    EXPECT_TRUE(dropped.params.commands.IsSet(CMD_UPDATE));
}

// -X reads hex after 0x or 0X and decimal otherwise: "010" gives 10, not octal 8. Bad text gives
// mask 0, yet logMaskGiven is set and the parse succeeds.
TEST(Parameters, LogMask) {
    struct Case {
        const char* word;
        bool given;
        uint32_t mask;
    } cases[] = {
        {"0x10000", true, 0x10000}, {"0X1f", true, 0x1f}, {"16", true, 16},
        {"010", true, 10},          {"12abc", true, 0},   {"0xZZ", true, 0},
    };
    for (const auto& c : cases) {
        Parsed p = parse({"-X", c.word});
        EXPECT_EQ(p.result, 0) << c.word; // a bad mask is reported but does not fail
        EXPECT_EQ(p.params.logMaskGiven, c.given) << c.word;
        EXPECT_EQ(p.params.logMask, c.mask) << c.word;
    }
}

// Help ends reading: the words after -h are ignored, and the earlier bad serial does not turn the
// result to 1.
TEST(Parameters, HelpStopsParsing) {
    Parsed p = parse({"-d", "XYZ", "-h", "-U", "-d", "40F5849A"});
    EXPECT_EQ(p.result, 0); // help ends with success whatever came before
    EXPECT_FALSE(p.params.commands.IsSet(CMD_UPDATE));
    EXPECT_EQ(p.params.deviceSerial, 0u);

    // -X counts only when it comes before the help option.
    Parsed before = parse({"-X", "0x10000", "-H"});
    EXPECT_TRUE(before.params.logMaskGiven);
    Parsed after = parse({"-H", "-X", "0x10000"});
    EXPECT_FALSE(after.params.logMaskGiven);
}

// The unknown -Y, the zero serial and the bogus transport each set the result to 1, but later
// words are still applied; the refused transport leaves 0.
TEST(Parameters, ParseGoesOnAfterAnError) {
    Parsed p = parse({"-Y", "-d", "0", "-U", "-t", "bogus", "-b", "7"});
    EXPECT_EQ(p.result, 1);
    EXPECT_TRUE(p.params.commands.IsSet(CMD_UPDATE));
    EXPECT_EQ(p.params.build, "7");
    EXPECT_EQ(p.params.transport, 0);
}

// Both readers set end to the terminating NUL only when they take the whole text, and leave it
// null otherwise. Empty text is taken as 0. Decimal refuses hex letters. Overlong input keeps the
// low 32 bits: hex "4294967296" gives 0x94967296, and decimal 2^32 gives 0.
TEST(Parameters, DigitArguments) {
    struct Case {
        const char* text;
        uint32_t hex;
        uint32_t dec;
        bool hexEnd;
        bool decEnd;
    } cases[] = {
        {"", 0, 0, true, true},
        {"40F5849A", 0x40F5849A, 0, true, false},
        {"123", 0x123, 123, true, true},
        {"12 ", 0, 0, false, false},
        {"-1", 0, 0, false, false},
        {"FFFFFFFFF", 0xFFFFFFFF, 0, true, false},
        {"4294967296", 0x94967296, 0, true, true}, // both keep the low 32 bits
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        uint32_t hex = _get_hex_arg(c.text, &end);
        EXPECT_EQ(end != nullptr, c.hexEnd) << c.text;
        if (c.hexEnd) {
            EXPECT_EQ(end, c.text + strlen(c.text));
            EXPECT_EQ(hex, c.hex) << c.text;
        }
        // Reset so the decimal reader's end is not confused with the hex one.
        end = nullptr;
        uint32_t dec = _get_int_arg(c.text, &end);
        EXPECT_EQ(end != nullptr, c.decEnd) << c.text;
        if (c.decEnd) {
            EXPECT_EQ(dec, c.dec) << c.text;
        }
    }
    // With a null end pointer both return 0 even for valid digits, so callers must pass one.
    EXPECT_EQ(_get_hex_arg("ABC", nullptr), 0u);
    EXPECT_EQ(_get_int_arg("42", nullptr), 0u);
}

// Several modules at once: comma lists for -d and -r, --all, --jobs, --model and --outdated.
TEST(Parameters, ListsAndOptionsForSeveralModules) {
    // deviceSerials keeps each serial once, in the order given, and deviceList is set when -d
    // holds more than one item. deviceSerial takes the first item only when the whole list is
    // valid. Reading goes on past an empty item but stops at the first bad serial. jobs defaults
    // to 8 and accepts 1 to 64; refused values leave 8.
    struct Case {
        std::vector<std::string> words;
        int result;
        std::vector<uint32_t> devices;
        std::vector<uint32_t> routers;
        uint32_t device; // the single-module field takes the first
        bool list;
        uint32_t jobs;
    } cases[] = {
        {{"-d", "40F5849A"}, 0, {0x40F5849A}, {}, 0x40F5849A, false, 8},
        {{"-d", "40F5849A,0x2181f0ee"}, 0, {0x40F5849A, 0x2181F0EE}, {}, 0x40F5849A, true, 8},
        {{"-d=A,B,A"}, 0, {0xA, 0xB}, {}, 0xA, true, 8}, // each once
        {{"-d", "A,,B"}, 1, {0xA, 0xB}, {}, 0, true, 8}, // an empty item is an invalid serial
        {{"-d", "A,XYZ"}, 1, {0xA}, {}, 0, true, 8},
        {{"-d", "A,0"}, 1, {0xA}, {}, 0, true, 8},
        {{"-r", "D272031D,AAAA"}, 0, {}, {0xD272031D, 0xAAAA}, 0, false, 8},
        {{"--jobs", "16"}, 0, {}, {}, 0, false, 16},
        {{"--jobs=1"}, 0, {}, {}, 0, false, 1},
        {{"--jobs", "64"}, 0, {}, {}, 0, false, 64},
        {{"--jobs", "0"}, 1, {}, {}, 0, false, 8},
        {{"--jobs", "65"}, 1, {}, {}, 0, false, 8},
        {{"--jobs", "4x"}, 1, {}, {}, 0, false, 8},
        {{"--jobs", "-U"}, 0, {}, {}, 0, false, 8}, // dropped, -U read as an option
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& w : c.words)
            label += w + " ";
        Parsed p = parse(c.words);
        EXPECT_EQ(p.result, c.result) << label;
        EXPECT_EQ(p.params.deviceSerials, c.devices) << label;
        EXPECT_EQ(p.params.routerSerials, c.routers) << label;
        EXPECT_EQ(p.params.deviceSerial, c.device) << label;
        EXPECT_EQ(p.params.deviceList, c.list) << label;
        EXPECT_EQ(p.params.jobs, c.jobs) << label;
    }

    // --outdated adds its own command bit next to -U, and --model takes the whole next word,
    // spaces included.
    Parsed p = parse({"-U", "--all", "--model", "Korvel Hub 16", "--outdated"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.params.allModules);
    EXPECT_EQ(p.params.model, "Korvel Hub 16");
    EXPECT_EQ(p.params.commands.Bits(), static_cast<uint32_t>(CMD_UPDATE | CMD_OUTDATED));
    // CMD_OUTDATED is part of CMD_ANY_ACTION, so the option on its own counts as an action.
    EXPECT_NE(CMD_OUTDATED & CMD_ANY_ACTION, 0u) << "--outdated alone does something";

    // The new long options match as whole words only: "--" and "--he" still select --help,
    // and a beginning of a new option is no option.
    for (const char* word : {"--", "--he"})
        EXPECT_TRUE(parse({word}).params.help) << word;
    // Beginnings of the newer long options, or text past their end, match nothing, so only -U
    // takes effect.
    for (const char* word : {"--al", "--out", "--job", "--alls"}) {
        Parsed q = parse({word, "-U"});
        EXPECT_FALSE(q.params.allModules) << word;
        EXPECT_EQ(q.params.commands.Bits(), static_cast<uint32_t>(CMD_UPDATE)) << word;
    }
}
