/*
 * Builds the usage text as one string and writes it to standard error. usageText always starts
 * with a short synopsis. With full it appends option blocks and sample blocks. Each option block
 * takes, in table order, the entries of cli::optionTable() that belong to it and lays them out
 * with optionEntry. Sample blocks are laid out by samples, and extended adds two more option
 * blocks.
 */
#include "Usage.h"

#include <cstdarg>
#include <cstdio>

#include "AppInfo.h"
#include "OptionTable.h"

namespace {

using cli::UsageBlock;

// An option line is five spaces, the label padded to 25, then "- ". Continuation lines are
// indented 5 + 25 + 2 = 32 so they line up with the first line's text. A longer label pushes only
// its own first line right.
constexpr int kOptionColumn = 25;
// A sample command shorter than 31 characters is padded to this column; a longer one pushes its
// text right.
constexpr int kSampleColumn = 31;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list args, again;
    va_start(args, pattern);
    // The copy is needed because the measuring call consumes args, and the second call must walk
    // the arguments again.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    // The first call measures the text; a zero or negative count gives an empty string.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

// Calls line(text, first) for each '\n'-separated line of text.
template <typename Line> void eachLine(const std::string& text, Line line) {
    size_t at = 0;
    // An empty text still calls line once with an empty line. A trailing newline gives one last
    // empty line.
    for (bool first = true;; first = false) {
        const size_t nl = text.find('\n', at);
        line(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at), first);
        if (nl == std::string::npos)
            return;
        at = nl + 1;
    }
}

void optionEntry(std::string& out, const cli::Usage& usage) {
    std::string lines = usage.help;
    // The extra lines follow a newline, so their first line is laid out as a continuation line,
    // not as a second entry.
    if (usage.moreLines != nullptr)
        lines += "\n" + usage.moreLines();
    eachLine(lines, [&](const std::string& line, bool first) {
        // Only the first line carries the label. An empty line inside the help becomes a bare
        // newline, without the 32 spaces of indentation.
        if (first)
            out += format("     %-*s- %s\n", kOptionColumn, usage.label, line.c_str());
        else if (line.empty())
            out += "\n";
        else
            out += format("%32s%s\n", "", line.c_str());
    });
    if (usage.blankAfter)
        out += "\n";
}

// The heading, then the usage entries of the block in the table's order.
void optionBlock(std::string& out, UsageBlock block, const char* heading) {
    out += format("  %s\n", heading);
    // The table is scanned once for each block; an option appears only under the block its usage
    // names.
    for (const cli::Option& option : cli::optionTable())
        if (option.usage.block == block)
            optionEntry(out, option.usage);
}

// A sample command line and what it does ('\n' between lines); `alone` puts the command on a
// line of its own above the text.
struct Sample {
    const char* command;
    const char* lines;
    bool alone;
};

template <size_t N> void samples(std::string& out, const char* heading, const Sample (&list)[N]) {
    out += format(" %s\n\n", heading);
    for (const Sample& s : list) {
        // With alone, the command takes a line of its own and every text line is indented by 31
        // spaces. Otherwise the command fills the column of the first text line only.
        if (s.alone)
            out += format("%s\n", s.command);
        eachLine(s.lines, [&](const std::string& line, bool first) {
            const char* command = first && !s.alone ? s.command : "";
            out += format("%-*s%s\n", kSampleColumn, command, line.c_str());
        });
        out += "\n";
    }
}

const Sample kSamples[] = {
    {"-D",
     "Discover all devices connected by either USB or TCPIP.\n"
     "Records the device information into the settings for that device.",
     false},
    {"-D -t USB",
     "Discover all the devices connected by USB. Records the\n"
     "device information into the settings for that device.",
     false},
    {"-D -t USB -d 0F5849A", "Discover settings of the specific device (serial number 0x40F5849A)",
     false},
    {"-G -d 40F5849A",
     "Get the latest firmware for the given device.\n"
     "Downloads the firmware file into the updater specific device directory.",
     false},
    {"-U -d 40F5849A",
     "Update the firmware on the specific device.\n"
     "Without other options, this command will try to locate\n"
     "the latest firmware version to be used for updating the device.",
     false},
    {"-G -d 40F5849A -b 99528558",
     "Get the specified build's firmware for the given device.\n"
     "Downloads the firmware file into the updater's specific\n"
     "device directory with the build number as the filename.",
     false},
    {"-G -U -d 40F5849A",
     "Get the latest firmware for the given device.\n"
     "Downloads the firmware file into the updater specific\n"
     "device directory. After download, update the firmware\n"
     "using the latest release.",
     false},
    {"-U -t RECOVER -s /dev/serial",
     "Update the firmware as described above, but uses the serial interface\n"
     "in communicating with the device to install the latest firmware.",
     false},
};

const Sample kNetworkSamples[] = {
    {"-D -r D272031D",
     "Discover all devices connected to the I2C Korvel network\n"
     "of the given routing device D272031D.",
     false},
    {"-G -U -d 2181F0EE -r D272031D",
     "Get and Update to the latest firmware for device 2181F0EE\n"
     "indirectly through routing device D272031D.",
     true},
};

const Sample kFleetSamples[] = {
    {"--outdated", "Show which modules run older firmware than the server's latest.", false},
    {"-U --all",
     "Update every module found, each with its own build, up to 8\n"
     "at a time; one line per module while they run, then a summary.",
     false},
    {"-G -U -d 40F5849A,2181F0EE",
     "Download the latest firmware of both modules and update them\n"
     "side by side.",
     false},
    {"-U --all -t TCPIP --jobs 4", "Update the modules found on TCP/IP, four at a time.", false},
    {"-U --all -r D272031D",
     "Update the modules found directly and those on the network of\n"
     "routing device D272031D, the latter one after another.",
     false},
};

} // namespace

void displayAppVersion(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO, "%s (%s)", AppInfo::NAME, AppInfo::VERSION_TEXT);
}

void displayCopyright(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO, "%s", AppInfo::NOTICE);
}

std::string cli::usageText(bool extended, bool full) {
    std::string out =
        format("\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
               "    [-d serial_num]\n    [-t transport] [-r router_serial]\n"
               "    [-s serial_port] [-o baud_rate]\n\n"
               "  Korvel Update and Maintenance Application\n"
               "    -H -h or --help for full usage information.\n\n",
               AppInfo::NAME);
    // Without full the text stops after the synopsis, whatever extended says.
    if (!full)
        return out;
    optionBlock(out, UsageBlock::Parameters, "Parameters to commands:");
    optionBlock(out, UsageBlock::Commands, "Commands:");
    // Extended blocks sit between the commands and the samples.
    if (extended) {
        optionBlock(out, UsageBlock::ExtendedParameters, "Extended Parameters:");
        optionBlock(out, UsageBlock::ExtendedCommands, "Extended Commands:");
    }
    samples(out, "Sample usage:", kSamples);
    samples(out, "Sample usage for network discovery and updates:", kNetworkSamples);
    // Further parameters come after the samples, not with the other parameters.
    optionBlock(out, UsageBlock::Further, "Further parameters:");
    // Added blocks, after the established text, so the text before them stays as users and
    // scripts know it.
    optionBlock(out, UsageBlock::Scripts, "Output for scripts:");
    optionBlock(out, UsageBlock::Fleet, "Several modules at once:");
    samples(out, "Sample usage for several modules:", kFleetSamples);
    return out;
}

void displayUsage(bool extended, bool full) {
    std::string text = cli::usageText(extended, full);
    // The text goes straight to standard error in one write, not as an INFO message through the
    // display.
    fwrite(text.data(), 1, text.size(), stderr);
}
