#pragma once
// The memory-shielding launcher: starts any program with part of its address
// space reserved (shield.h), from its own command line or from a dialog.
#include "dialog.h"
#include "shield.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvel::launchers {

// Shows a catalogue message: with messageBox a box titled "Error" (for every
// message), else standard output. The argument fills the text's "%s"; the
// last system error (errno), when there is one, is appended with its text.
void report_message(std::uint32_t id, bool messageBox, const std::optional<std::string>& argument = std::nullopt);

// Fills the request from the arguments; true when something is to be started
// or the dialog is to be shown.
bool parse_options(int argc, const char* const* argv, ShieldOptions& request);

// Puts the installation's bin/win32 folder in front of PATH.
bool set_path();

// The range texts of the dialog read as a signed 32-bit hexadecimal number
// ("0x" accepted, empty gives 0, beyond the range clamped).
std::uint32_t parseRangeText(const std::string& text);

enum : int {
    IDD_STARTER_DIALOG = 102,
    IDR_MAINFRAME = 128,
    IDC_LABEL_LEVEL = 1000,
    IDC_LABEL_ADDR = 1001,
    IDC_LABEL_APP = 1002,
    IDC_LABEL_OPT = 1003,
    IDC_LEVEL = 1004,
    IDC_RANGE_START = 1005,
    IDC_RANGE_END = 1006,
    IDC_APP_PATH = 1007,
    IDC_APP_OPTIONS = 1008,
    IDC_RUN = 1009,
    IDC_BROWSE = 1011,
};

class CstarterDlg : public dialog::Dialog {
public:
    using LaunchFn = std::function<void(ShieldOptions&, const ShieldHooks&)>;
    // launch runs a request; start_shielded unless a test puts something else in.
    explicit CstarterDlg(LaunchFn launch = start_shielded);

    void OnSelchangeLevel();
    void OnBrowse();
    void OnRun();

    const ShieldOptions& request() const { return request_; }

protected:
    bool OnInitDialog() override;
    void DoDataExchange(dialog::DataExchange& dx) override;

private:
    int icon_ = IDR_MAINFRAME;
    std::string labelLevel_, labelAddr_, labelApp_, labelOpt_;
    std::string rangeStart_ = "0x50000000";
    std::string rangeEnd_ = "0x70000000";
    std::string appPath_;
    std::string appOptions_;
    std::string runText_, caption_, levelList_;
    ShieldOptions request_;
    LaunchFn launch_;
};

class CstarterApp {
public:
    // The dialog's user actions come from events (standard input in the program).
    explicit CstarterApp(dialog::EventSource& events) : events_(events) {}
    // Runs the program; always answers false, so the program ends after it.
    bool InitInstance(int argc, const char* const* argv);

private:
    dialog::EventSource& events_;
};

}  // namespace korvel::launchers
