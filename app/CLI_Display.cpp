/*
 * Draws console output. Messages go out as single newline-terminated writes on unbuffered streams,
 * and a progress bar or spinner is redrawn in place with carriage returns. drawing() is checked on
 * every call, so nothing is drawn in script mode or when standard output is not a terminal. Error
 * messages are also kept in errors_, which CommandHistory reads.
 */
#include "CLI_Display.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// One spinner position for the whole process: consecutive spinners continue the animation.
unsigned sSpinnerCounter = 0;

// The dots grow to five and shrink back, so stepping through all eight and wrapping with % 8 gives
// an unbroken back-and-forth animation.
const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

const char kBar[] = "=====================================================================";
constexpr int kBarLength = sizeof(kBar) - 1;
static_assert(kBarLength == 69, "the progress bar is 69 characters wide");

bool _on_terminal() { return isatty(STDOUT_FILENO) == 1; }

// Writes the whole line at once so that a concurrent log line cannot split it.
void _write_line(FILE* stream, const char* text) {
    size_t n = strlen(text);
    char line[2049];
    // Longer text is cut so the newline still fits: a 3000-character message writes 2047
    // characters plus '\n' in one fwrite.
    if (n > sizeof(line) - 2)
        n = sizeof(line) - 2;
    memcpy(line, text, n);
    line[n] = '\n';
    fwrite(line, 1, n + 1, stream);
}

} // namespace

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

bool CLI_Display::drawing() const { return !scriptMode_ && _on_terminal(); }

void CLI_Display::eraseLine() { fprintf(stdout, "\r%*s\r", 88, " "); }

void CLI_Display::display_progress(bool on) {
    if (!drawing())
        return;
    if (!on)
        eraseLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!drawing())
        return;
    int width = kBarLength;
    if (label != nullptr)
        width = kBarLength - static_cast<int>(strnlen(label, 65)) - 4;
    if (width < 1)
        width = 1;
    if (fraction < 0.0)
        fraction = 0.0;
    if (fraction > 1.0)
        fraction = 1.0;
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(fraction * 100);
    // At 1.0 the pad width is -1, which left-justifies the empty text in one column.
    if (label == nullptr)
        fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
    else
        fprintf(stdout, "\r (%.65s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1,
                "", percent);
}

void CLI_Display::update_spinner(bool on, const char* label) {
    if (!drawing())
        return;
    if (!on) {
        eraseLine();
        return;
    }
    const char* frame = kSpinnerFrames[sSpinnerCounter];
    if (label == nullptr)
        fprintf(stdout, "\r %s      \r", frame);
    else
        fprintf(stdout, "\r (%s) %s      \r", label, frame);
    sSpinnerCounter = (sSpinnerCounter + 1) % 8;
}

void CLI_Display::info_message(const char* text) {
    _write_line(scriptMode_ ? stderr : stdout, text ? text : "");
}

void CLI_Display::error_message(const char* text) {
    // Only the first MAX_KEPT errors are stored, but every one is still printed.
    if (errors_.size() < MAX_KEPT)
        errors_.emplace_back(text ? text : "");
    _write_line(stderr, text ? text : "");
}
