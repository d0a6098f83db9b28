// The console display: messages to standard output and standard error, progress bar and
// spinner drawn only when standard output is a terminal.
#ifndef KORVEL_CLI_DISPLAY_H
#define KORVEL_CLI_DISPLAY_H

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
  public:
    // Makes standard output and standard error unbuffered, so every message is one write.
    CLI_Display();

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Script mode (--json): informational messages go to standard error with the errors and
    // no progress bar or spinner is drawn, so standard output carries nothing of the display.
    void SetScriptMode(bool on) { scriptMode_ = on; }
    // The error messages shown so far, oldest first (the first MAX_KEPT of them).
    static constexpr size_t MAX_KEPT = 1000;
    const std::vector<std::string>& Errors() const { return errors_; }

  private:
    static void eraseLine();
    bool drawing() const;

    bool scriptMode_ = false;
    std::vector<std::string> errors_;
};

#endif
