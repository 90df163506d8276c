#pragma once
// A small headless dialog framework: a modal dialog with edit, button,
// drop-down list and static controls, data exchange between member texts and
// controls, and a message map for selection changes and clicks. There is no
// window system: the user's actions come from an event source (a script),
// and a dump event writes the controls' state to standard output.
//
// Script lines (one event each; '#' starts a comment):
//   select <id> <position>   pick a list position (a selection change)
//   text <id> <text...>      type a text into a control (rest of the line)
//   click <id>               press a button
//   file <path>              confirm a file dialog with this file
//   cancel                   cancel a file dialog
//   dump                     write the dialog's state
//   close                    close the dialog (so does the end of the script)
#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::dialog {

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

enum class EventKind { Select, Text, Click, File, Cancel, Dump, Close };

struct Event {
    EventKind kind = EventKind::Close;
    int control = 0;
    int position = -1;
    std::string text;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // The next user action, or nothing when the user has gone (the dialog closes).
    virtual std::optional<Event> next() = 0;
};

// Events read line by line from a stream or a text. A line that does not
// parse is reported on standard error and skipped.
class ScriptEvents : public EventSource {
public:
    explicit ScriptEvents(std::istream& in) : in_(&in) {}
    explicit ScriptEvents(const std::string& script);
    std::optional<Event> next() override;
    // A line of more than this many bytes ends the script.
    static constexpr std::size_t kMaxLineBytes = std::size_t(1) << 20;
    // One line as an event; nothing for a blank or comment line; *error set
    // for a line that does not parse.
    static std::optional<Event> parseLine(const std::string& line, std::string* error);

private:
    // The next line without its end; false at the end of the stream or at a
    // line that is too long.
    bool readLine(std::string& line);
    std::unique_ptr<std::istream> owned_;
    std::istream* in_;
};

enum class ControlKind { Static, Edit, Button, DropList };

struct ControlTemplate {
    int id;  // -1 for a static without id
    ControlKind kind;
    int x, y, width, height;
    std::string text;
    bool readOnly = false;
    bool border = true;
    bool vscroll = false;
};

class Control {
public:
    Control(const ControlTemplate& t) : tmpl_(t), text_(t.text) {}
    virtual ~Control() = default;
    int id() const { return tmpl_.id; }
    ControlKind kind() const { return tmpl_.kind; }
    const ControlTemplate& layout() const { return tmpl_; }
    const std::string& GetWindowText() const { return text_; }
    void SetWindowText(const std::string& text) { text_ = text; }
    bool IsWindowEnabled() const { return enabled_; }
    void EnableWindow(bool enable) { enabled_ = enable; }

private:
    ControlTemplate tmpl_;
    std::string text_;
    bool enabled_ = true;
};

// A drop-down list that keeps items where they are inserted (no sorting).
class ComboBox : public Control {
public:
    using Control::Control;
    static constexpr int CB_ERR = -1;
    // Inserts at position (-1 appends); answers the position or CB_ERR.
    int InsertString(int position, const std::string& item);
    int GetCount() const { return int(items_.size()); }
    int GetCurSel() const { return selection_; }
    int SetCurSel(int position);  // CB_ERR (and no selection) when out of range
    std::string GetLBText(int position) const;

private:
    std::vector<std::string> items_;
    int selection_ = CB_ERR;
};

class Dialog;

// Moves member texts to and from controls (UpdateData).
class DataExchange {
public:
    DataExchange(Dialog& dialog, bool saveAndValidate) : dialog_(dialog), save_(saveAndValidate) {}
    bool saving() const { return save_; }
    void text(int controlId, std::string& value);

private:
    Dialog& dialog_;
    bool save_;
};

enum class WindowState { Normal, Minimized };

class Dialog {
public:
    Dialog(int templateId, std::string caption, std::vector<ControlTemplate> controls);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Builds the controls, runs OnInitDialog, then serves events until the
    // dialog is closed; answers IDOK or IDCANCEL.
    int DoModal(EventSource& events);
    void EndDialog(int result);

    bool UpdateData(bool saveAndValidate = true);
    Control* GetDlgItem(int id);
    ComboBox* comboBox(int id);
    void SetWindowText(const std::string& caption) { caption_ = caption; }
    const std::string& GetWindowText() const { return caption_; }
    void SetIcon(int iconId, bool big) { (big ? bigIcon_ : smallIcon_) = iconId; }
    void ShowWindow(WindowState state) { state_ = state; }
    WindowState windowState() const { return state_; }
    int templateId() const { return templateId_; }
    // The event source of the running modal loop (a file dialog reads its answer from it).
    EventSource* events() const { return events_; }
    // Writes caption, window state and every control to standard output.
    void dump() const;

protected:
    virtual bool OnInitDialog();
    virtual void DoDataExchange(DataExchange&) {}
    // Message map entries.
    void onSelectionChange(int controlId, std::function<void()> handler);
    void onClicked(int controlId, std::function<void()> handler);

private:
    void dispatch(const Event& e);
    int templateId_;
    std::string caption_;
    std::vector<ControlTemplate> templates_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::map<int, std::function<void()>> selectionHandlers_, clickHandlers_;
    EventSource* events_ = nullptr;
    WindowState state_ = WindowState::Normal;
    int bigIcon_ = 0, smallIcon_ = 0;
    std::optional<int> result_;
};

// The file-open dialog: its answer is the next event of the owner's source
// ("file <path>" confirms, anything else cancels).
class FileDialog {
public:
    FileDialog(bool open, std::string filter, Dialog* owner) : open_(open), filter_(std::move(filter)), owner_(owner) {}
    int DoModal();
    const std::string& GetPathName() const { return path_; }
    const std::string& filter() const { return filter_; }
    bool isOpen() const { return open_; }

private:
    bool open_;
    std::string filter_;
    Dialog* owner_;
    std::string path_;
};

}  // namespace korvel::dialog
