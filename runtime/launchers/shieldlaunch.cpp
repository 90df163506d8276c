/*
 * Turns a command line, or the fields of a dialog, into a ShieldOptions request and hands it to
 * start_shielded. CstarterApp::InitInstance drives this: it sets PATH, registers the message
 * catalogue, picks console or message box for reports, and then parse_options decides between
 * starting at once and showing CstarterDlg. The dialog keeps its own request and refills it from
 * its controls each time OnRun is called. Messages go through report_message, which also reads
 * errno, so errno is state shared by the whole flow and is cleared where an old value would show
 * up in a report.
 */
#include "shieldlaunch.h"

#include "platform/console.h"
#include "platform/env.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "datablock.h"
#include "shieldlaunch_messages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace korvel::launchers {

namespace pf = korvel::platform;
using namespace korvel::dialog;

namespace {

constexpr size_t kMessageBuffer = 4096;

// The catalogue text with its "%s" filled by the argument ("%%" is a percent
// sign). The text is never handed to printf, so no other conversion in it can
// read a value that is not there.
std::string formatMessage(const std::string& text, const std::optional<std::string>& argument) {
    // One pass over the catalogue text only, so a "%s" or "%%" inside the inserted argument is not
    // expanded again. Without an argument, and from the second "%s" on, the two characters are
    // copied as they stand.
    std::string out;
    bool filled = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') { out += '%'; ++i; continue; }
            if (text[i + 1] == 's' && argument && !filled) { out += *argument; filled = true; ++i; continue; }
        }
        out += text[i];
    }
    // The buffer of the original holds 4095 characters and the NUL.
    if (out.size() > kMessageBuffer - 1) out.resize(kMessageBuffer - 1);
    return out;
}

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once, so the message does not sit in the buffer while a started program writes
    // its own output.
    std::fflush(stdout);
}

}  // namespace

void report_message(std::uint32_t id, bool messageBox, const std::optional<std::string>& argument) {
    const int lastError = errno;  // before anything here touches it
    std::string text = formatMessage(shieldlaunchMessage(id), argument);
    // With errno 2 the text gains "Error ID:2 No such file or directory" and a line end; with 0
    // nothing is added.
    if (lastError != 0) {
        const char* system = std::strerror(lastError);
        if (system && *system) text += "Error ID:" + std::to_string(unsigned(lastError)) + " " + system + "\n";
    }
    // The argument is the user's word from the command line: shown, never
    // obeyed, by a terminal.
    if (messageBox) pf::messageBox("Error", terminalSafe(text, STDERR_FILENO));
    else writeOut(terminalSafe(text, STDOUT_FILENO));
    errno = lastError;
}

// messageBox is the one field read before it is set here, so the caller must have chosen it
// already: a message may be due before any -gui is met.
bool parse_options(int argc, const char* const* argv, ShieldOptions& request) {
    request.level = minimum;
    request.base = kShieldDefaultBase;
    request.end = kShieldDefaultEnd;
    request.dialog = 0;
    std::vector<std::string> program;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg == "-h" || arg == "-?" || arg == "-help") {
            report_message(STARTER_HELP, request.messageBox);
            return false;
        }
        if (arg == "-gui") {
            request.dialog = 1;
            request.messageBox = 1;
            continue;
        }
        if (arg == "-shield") {
            if (i + 1 >= argc) {
                report_message(STARTER_ERR_MISSING_ARG, request.messageBox);
                return false;
            }
            // Stepping i past the word keeps it from being collected as part of the program's
            // command line.
            const std::string word = argv[++i] ? argv[i] : "";
            auto level = shieldLevelFromWord(word);
            // An unknown word is only a warning: level and range stay as they were and parsing
            // goes on.
            if (!level) {
                report_message(STARTER_WARNING_SHIELD_LEVEL, request.messageBox, word);
            } else if (*level == maximum) {
                // Only this level replaces the range. The default spans 0x20000000 bytes (512
                // MiB); from 0x10000000 to 0x78000000 it is 0x68000000 (1664 MiB).
                request.level = maximum;
                request.base = kShieldMaximumBase;
                request.end = shieldMaximumEnd();
            } else if (*level != minimum) {
                request.level = *level;
            }
            continue;
        }
        program.push_back(arg);
    }
    // The dialog asks for the program itself, so only a direct start needs one here.
    if (!request.dialog && program.empty()) {
        report_message(STARTER_ERR_MISSING_MAIN, request.messageBox);
        return false;
    }
    request.commandLine.clear();
    for (const auto& p : program) request.commandLine += p + " ";
    return true;
}

// The root is two folders above the executable's own: /opt/k/bin/win32/x.exe gives /opt/k, and
// PATH then starts with /opt/k/bin/win32. The ".." parts are resolved as text, without following
// symbolic links.
bool set_path() {
    auto self = pf::executablePath();
    if (!self || self->size() > PATH_MAX) return false;
    std::error_code ec;
    std::filesystem::path root =
        std::filesystem::absolute(std::filesystem::path(*self).parent_path() / ".." / "..", ec).lexically_normal();
    if (ec) return false;
    // Normalising a path that ends in ".." leaves a trailing slash ("/opt/k/"), which would double
    // the one added below.
    std::string rootText = root.string();
    while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
    // No empty entry after the folder when PATH is unset or empty: it would
    // name the current folder.
    const std::string rest = pf::pathVariable();
    return pf::setEnv("PATH", rootText + "/bin/win32" + (rest.empty() ? "" : ":" + rest));
}

// "0x50000000" gives 0x50000000, "0x80000000" is clamped to 0x7FFFFFFF, and "-1" becomes
// 0xFFFFFFFF through the signed cast. Text that holds no number gives 0.
std::uint32_t parseRangeText(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    errno = 0;
    long long v = std::strtoll(p, nullptr, 16);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    // strtoll may leave ERANGE behind, which the next report_message would append as a system
    // error.
    errno = 0;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

namespace {
// The label fields start empty and get their catalogue texts through DoDataExchange; "RUN" is
// replaced in OnInitDialog.
std::vector<ControlTemplate> starterDialogTemplate() {
    return {
        {IDC_LABEL_LEVEL, ControlKind::Edit, 11, 19, 88, 14, "", true, false},
        {IDC_LABEL_ADDR, ControlKind::Edit, 11, 43, 88, 14, "", true, false},
        {IDC_LABEL_APP, ControlKind::Edit, 11, 70, 88, 14, "", true, false},
        {IDC_LABEL_OPT, ControlKind::Edit, 11, 97, 88, 14, "", true, false},
        {IDC_LEVEL, ControlKind::DropList, 123, 17, 150, 66, "", false, true, true},
        {IDC_RANGE_START, ControlKind::Edit, 123, 42, 65, 14, ""},
        {IDC_RANGE_END, ControlKind::Edit, 207, 42, 65, 14, ""},
        {IDC_APP_PATH, ControlKind::Edit, 123, 70, 149, 14, ""},
        {IDC_APP_OPTIONS, ControlKind::Edit, 123, 97, 150, 14, ""},
        {IDC_RUN, ControlKind::Button, 108, 126, 60, 21, "RUN"},
        {IDC_BROWSE, ControlKind::Button, 276, 70, 19, 14, "..."},
        {-1, ControlKind::Static, 194, 44, 10, 8, "---"},
    };
}
}  // namespace

CstarterDlg::CstarterDlg(LaunchFn launch)
    : Dialog(IDD_STARTER_DIALOG, "Shieldlaunch Starter", starterDialogTemplate()), launch_(std::move(launch)) {
    // The texts are fetched once, at construction, so the catalogue must be registered before the
    // dialog is created.
    labelLevel_ = shieldlaunchMessage(GUI_STARTER_LABEL_LEVEL);
    labelAddr_ = shieldlaunchMessage(GUI_STARTER_LABEL_ADDR);
    labelApp_ = shieldlaunchMessage(GUI_STARTER_LABEL_APP);
    labelOpt_ = shieldlaunchMessage(GUI_STARTER_LABEL_OPT);
    runText_ = shieldlaunchMessage(GUI_STARTER_BUTTON_RUN);
    caption_ = shieldlaunchMessage(GUI_STARTER_WIN_CAPTION);
    levelList_ = shieldlaunchMessage(GUI_STARTER_LIST_LEVEL);
    request_.dialog = 1;
    request_.messageBox = 1;
    onSelectionChange(IDC_LEVEL, [this] { OnSelchangeLevel(); });
    onClicked(IDC_BROWSE, [this] { OnBrowse(); });
    onClicked(IDC_RUN, [this] { OnRun(); });
}

// Serves both directions: UpdateData(false) fills the controls from the members, UpdateData(true)
// reads them back. The level is not exchanged here; OnRun takes it from the list.
void CstarterDlg::DoDataExchange(DataExchange& dx) {
    dx.text(IDC_LABEL_LEVEL, labelLevel_);
    dx.text(IDC_LABEL_ADDR, labelAddr_);
    dx.text(IDC_LABEL_APP, labelApp_);
    dx.text(IDC_LABEL_OPT, labelOpt_);
    dx.text(IDC_RANGE_START, rangeStart_);
    dx.text(IDC_RANGE_END, rangeEnd_);
    dx.text(IDC_APP_PATH, appPath_);
    dx.text(IDC_APP_OPTIONS, appOptions_);
}

bool CstarterDlg::OnInitDialog() {
    SetIcon(icon_, true);
    SetIcon(icon_, false);
    ComboBox* list = comboBox(IDC_LEVEL);
    int inserted = 0;
    size_t start = 0;
    // Splits "None,Minimum,Medium,Maximum" at the commas. The positions 0 to 3 must match the
    // ShieldLevel values, because OnRun casts the selected index to a level.
    for (;;) {
        size_t comma = levelList_.find(',', start);
        std::string piece = levelList_.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (list && list->InsertString(inserted, piece) != ComboBox::CB_ERR) ++inserted;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Index 1 is Minimum, which fits the range the members start with.
    if (list && inserted > 1) list->SetCurSel(1);
    SetWindowText(caption_);
    if (Control* run = GetDlgItem(IDC_RUN)) run->SetWindowText(runText_);
    UpdateData(false);
    return true;
}

void CstarterDlg::OnSelchangeLevel() {
    ComboBox* list = comboBox(IDC_LEVEL);
    Control* start = GetDlgItem(IDC_RANGE_START);
    Control* end = GetDlgItem(IDC_RANGE_END);
    if (!list || !start || !end) return;
    switch (list->GetCurSel()) {
    case 0:
        start->EnableWindow(false);
        end->EnableWindow(false);
        // Empty texts make parseRangeText return 0 for both ends.
        rangeStart_.clear();
        rangeEnd_.clear();
        break;
    case 1:
    case 2:
        start->EnableWindow(true);
        end->EnableWindow(true);
        rangeStart_ = "0x50000000";
        rangeEnd_ = "0x70000000";
        break;
    case 3:
        start->EnableWindow(true);
        end->EnableWindow(true);
        rangeStart_ = "0x10000000";
        rangeEnd_ = shieldMaximumEnd() == 0x78000000u ? "0x78000000" : "0x77000000";
        break;
    default:
        return;
    }
    start->SetWindowText(rangeStart_);
    end->SetWindowText(rangeEnd_);
    UpdateData(false);
}

void CstarterDlg::OnBrowse() {
    FileDialog fd(true, "Application File (*.exe)|*.exe|All Files(*.*)|*.*||", this);
    if (fd.DoModal() == dialog::IDOK) {
        appPath_ = fd.GetPathName();
        UpdateData(false);
    }
}

void CstarterDlg::OnRun() {
    ShowWindow(WindowState::Minimized);
    // Must come before the members are used below; until then they lack what was typed since the
    // last exchange.
    UpdateData(true);
    ComboBox* list = comboBox(IDC_LEVEL);
    request_.level = static_cast<ShieldLevel>(list ? list->GetCurSel() : 0);
    request_.base = parseRangeText(rangeStart_);
    request_.end = parseRangeText(rangeEnd_);
    request_.commandLine = appPath_ + " " + appOptions_;
    ShieldHooks hooks;
    hooks.report = [](std::uint32_t id, bool box) { report_message(id, box); };
    // Lets the launch bring the window back before it returns; the call after launch_ restores it
    // in any case where launch_ returns normally.
    hooks.restoreDialog = [this] { ShowWindow(WindowState::Normal); };
    if (launch_) launch_(request_, hooks);
    ShowWindow(WindowState::Normal);
}

bool CstarterApp::InitInstance(int argc, const char* const* argv) {
    if (!set_path()) {
        // The catalogue is not registered yet, so this text comes from the built-in English table,
        // and it goes to standard output because no console check has been made.
        report_message(STARTER_ERR_GENERAL, false);
        return false;
    }
    registerShieldlaunchMessages();
    ShieldOptions request;
    request.messageBox = pf::attachParentConsole() ? 0 : 1;
    // Linux library calls leave errno set on their success paths too; the
    // reports below carry only what happens from here on.
    errno = 0;
    if (!parse_options(argc, argv, request)) return false;
    if (request.dialog) {
        pf::releaseConsole();
        CstarterDlg dlg;
        dlg.DoModal(events_);
    } else {
        ShieldHooks hooks;
        hooks.report = [](std::uint32_t id, bool box) { report_message(id, box); };
        start_shielded(request, hooks);
    }
    return false;
}

}  // namespace korvel::launchers
