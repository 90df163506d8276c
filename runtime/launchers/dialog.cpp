/*
 * Runs a modal dialog without a window system by pulling events one at a time from a source and
 * applying them to controls held in memory. ScriptEvents turns script lines into events;
 * Dialog::DoModal builds the controls from their templates, lets OnInitDialog fill them, then
 * passes events to dispatch until a result is set or the source runs dry. Handlers run inside that
 * loop, so a FileDialog opened from one reads its answer from the same source, and the event it
 * takes does not reach dispatch.
 */
#include "dialog.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace korvel::dialog {

namespace {

void diagnostic(const std::string& text) {
    std::string line = "dialog: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. The whole word must
// be used up, so "12a" is refused, and stoi's exceptions for no digits or a value beyond int end
// as nullopt too.
std::optional<int> parseInt(const std::string& word) {
    if (word.empty()) return std::nullopt;
    size_t used = 0;
    try {
        int v = std::stoi(word, &used, 0);
        if (used != word.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

const char* kindName(ControlKind k) {
    switch (k) {
    case ControlKind::Static: return "static";
    case ControlKind::Edit: return "edit";
    case ControlKind::Button: return "button";
    case ControlKind::DropList: return "droplist";
    }
    return "?";
}

}  // namespace

// in_ borrows from owned_, which works because owned_ is declared first in the class and so is
// initialised first.
ScriptEvents::ScriptEvents(const std::string& script)
    : owned_(std::make_unique<std::istringstream>(script)), in_(owned_.get()) {}

std::optional<Event> ScriptEvents::parseLine(const std::string& raw, std::string* error) {
    std::string line = raw;
    // A script with CRLF line ends still has its CR here; left in place it would become part of a
    // typed text or a file path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == '#') return std::nullopt;
    std::istringstream words(line.substr(a));
    std::string verb;
    words >> verb;
    Event e;
    auto needId = [&](const char* what) -> bool {
        // A missing word leaves w empty, which parseInt refuses, so "click" alone is reported just
        // like "click x".
        std::string w;
        words >> w;
        auto id = parseInt(w);
        if (!id) {
            if (error) *error = std::string(what) + " needs a control id: " + line;
            return false;
        }
        e.control = *id;
        return true;
    };
    if (verb == "select") {
        e.kind = EventKind::Select;
        if (!needId("select")) return std::nullopt;
        std::string w;
        words >> w;
        auto pos = parseInt(w);
        if (!pos) {
            if (error) *error = "select needs a position: " + line;
            return std::nullopt;
        }
        e.position = *pos;
    } else if (verb == "text") {
        e.kind = EventKind::Text;
        if (!needId("text")) return std::nullopt;
        std::string rest;
        std::getline(words, rest);
        // Only the single separating space goes; further blanks belong to the text, so "text 5"
        // followed by three spaces and "a" types two spaces and "a".
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        e.text = rest;
    } else if (verb == "click") {
        e.kind = EventKind::Click;
        if (!needId("click")) return std::nullopt;
    } else if (verb == "file") {
        e.kind = EventKind::File;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        e.text = rest;
    } else if (verb == "cancel") {
        e.kind = EventKind::Cancel;
    } else if (verb == "dump") {
        e.kind = EventKind::Dump;
    } else if (verb == "close") {
        e.kind = EventKind::Close;
    } else {
        if (error) *error = "unknown event: " + line;
        return std::nullopt;
    }
    return e;
}

std::optional<Event> ScriptEvents::next() {
    std::string line;
    while (readLine(line)) {
        std::string error;
        if (auto e = parseLine(line, &error)) return e;
        // No event and no error means a blank or comment line, which is passed over silently.
        if (!error.empty()) diagnostic(error);
    }
    return std::nullopt;
}

bool ScriptEvents::readLine(std::string& line) {
    line.clear();
    for (;;) {
        const auto c = in_->get();
        // A last line without a line end still counts; the call after it finds the line empty and
        // answers false.
        if (c == std::char_traits<char>::eof()) return !line.empty();
        if (c == '\n') return true;
        // Tested after the line-end check, so a line of exactly kMaxLineBytes bytes is still
        // accepted.
        if (line.size() == kMaxLineBytes) {
            // A stream without line ends (a device, a runaway writer) ends
            // the script instead of filling memory.
            diagnostic("a script line longer than " + std::to_string(kMaxLineBytes) + " bytes ends the script");
            // Makes the end lasting: later calls, including one from a file dialog, get end of
            // file at once instead of the rest of the long line.
            in_->setstate(std::ios::eofbit);
            return false;
        }
        line += static_cast<char>(c);
    }
}

int ComboBox::InsertString(int position, const std::string& item) {
    if (position < -1 || position > GetCount()) return CB_ERR;
    if (position == -1) position = GetCount();
    items_.insert(items_.begin() + position, item);
    // Keeps the same item selected when one goes in at or before it: with selection 2, inserting
    // at 1 makes it 3. No selection is -1, below any valid position, so it stays.
    if (selection_ >= position) ++selection_;
    return position;
}

int ComboBox::SetCurSel(int position) {
    if (position < 0 || position >= GetCount()) {
        selection_ = CB_ERR;
        SetWindowText("");
        return CB_ERR;
    }
    selection_ = position;
    // The window text follows the selection, so DataExchange::text can read a list's choice just
    // as it reads an edit's text.
    SetWindowText(items_[size_t(position)]);
    return position;
}

std::string ComboBox::GetLBText(int position) const {
    if (position < 0 || position >= GetCount()) return "";
    return items_[size_t(position)];
}

void DataExchange::text(int controlId, std::string& value) {
    Control* c = dialog_.GetDlgItem(controlId);
    // An id without a control leaves both sides as they were, so when saving, value keeps its old
    // content.
    if (!c) return;
    if (save_) value = c->GetWindowText();
    else c->SetWindowText(value);
}

Dialog::Dialog(int templateId, std::string caption, std::vector<ControlTemplate> controls)
    : templateId_(templateId), caption_(std::move(caption)), templates_(std::move(controls)) {}

Dialog::~Dialog() = default;

Control* Dialog::GetDlgItem(int id) {
    // Statics without an id share -1, so that id finds nothing. If two controls have the same id,
    // the first in template order wins.
    for (auto& c : controls_)
        if (c->id() == id && id != -1) return c.get();
    return nullptr;
}

ComboBox* Dialog::comboBox(int id) { return dynamic_cast<ComboBox*>(GetDlgItem(id)); }

bool Dialog::UpdateData(bool save) {
    DataExchange dx(*this, save);
    DoDataExchange(dx);
    return true;
}

bool Dialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void Dialog::onSelectionChange(int id, std::function<void()> handler) { selectionHandlers_[id] = std::move(handler); }
void Dialog::onClicked(int id, std::function<void()> handler) { clickHandlers_[id] = std::move(handler); }

// Only records the result. The calling handler runs on to its end, and DoModal leaves its loop
// when it next tests result_.
void Dialog::EndDialog(int result) { result_ = result; }

int Dialog::DoModal(EventSource& events) {
    // Each run starts from fresh controls, so pointers got from GetDlgItem during an earlier run
    // are dead from here on. After a run the controls stay readable until the next one.
    controls_.clear();
    for (const auto& t : templates_) {
        if (t.kind == ControlKind::DropList) controls_.push_back(std::make_unique<ComboBox>(t));
        else controls_.push_back(std::make_unique<Control>(t));
    }
    events_ = &events;
    // Cleared before OnInitDialog, so an EndDialog called there holds and the loop reads no event.
    result_.reset();
    OnInitDialog();
    while (!result_) {
        auto e = events.next();
        if (!e || e->kind == EventKind::Close) {
            result_ = IDCANCEL;
            break;
        }
        dispatch(*e);
    }
    // Without a running loop there is no source, and a FileDialog opened on this dialog answers
    // IDCANCEL.
    events_ = nullptr;
    return *result_;
}

// Events that name no control are settled first; the rest need an existing, enabled control before
// their kind is looked at.
void Dialog::dispatch(const Event& e) {
    switch (e.kind) {
    case EventKind::Dump:
        dump();
        return;
    case EventKind::File:
    case EventKind::Cancel:
        diagnostic("no file dialog is open");
        return;
    case EventKind::Close:
        return;
    default:
        break;
    }
    Control* c = GetDlgItem(e.control);
    if (!c) {
        diagnostic("no control " + std::to_string(e.control));
        return;
    }
    if (!c->IsWindowEnabled()) return;  // a disabled control takes no input
    switch (e.kind) {
    case EventKind::Select: {
        auto* list = dynamic_cast<ComboBox*>(c);
        if (!list) {
            diagnostic("control " + std::to_string(e.control) + " is not a list");
            return;
        }
        // An out-of-range position has already cleared the selection and the text here, but the
        // selection handler is not called.
        if (list->SetCurSel(e.position) == ComboBox::CB_ERR) {
            diagnostic("no position " + std::to_string(e.position) + " in control " + std::to_string(e.control));
            return;
        }
        // The handler runs after the control has changed, so it sees the new selection and text.
        if (auto h = selectionHandlers_.find(e.control); h != selectionHandlers_.end()) h->second();
        return;
    }
    case EventKind::Text:
        if (c->kind() != ControlKind::Edit || c->layout().readOnly) {
            diagnostic("control " + std::to_string(e.control) + " takes no typing");
            return;
        }
        c->SetWindowText(e.text);
        return;
    case EventKind::Click:
        // Any enabled control with a handler answers a click, whatever its kind; one without a
        // handler ignores it silently.
        if (auto h = clickHandlers_.find(e.control); h != clickHandlers_.end()) h->second();
        return;
    default:
        return;
    }
}

void Dialog::dump() const {
    std::ostringstream out;
    out << "dialog " << templateId_ << " caption=" << caption_
        << " state=" << (state_ == WindowState::Minimized ? "minimized" : "normal") << "\n";
    for (const auto& c : controls_) {
        if (c->id() == -1) continue;
        out << "control " << c->id() << " " << kindName(c->kind()) << " enabled=" << (c->IsWindowEnabled() ? 1 : 0)
            << " text=" << c->GetWindowText();
        if (auto* list = dynamic_cast<const ComboBox*>(c.get())) {
            out << " selection=" << list->GetCurSel() << " items=";
            for (int i = 0; i < list->GetCount(); ++i) out << (i ? "|" : "") << list->GetLBText(i);
        }
        out << "\n";
    }
    std::string s = out.str();
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

int FileDialog::DoModal() {
    EventSource* source = owner_ ? owner_->events() : nullptr;
    if (!source) return IDCANCEL;
    // Takes exactly one event, whatever its kind: even a close is used up here and only cancels
    // the file dialog. On a cancel path_ keeps its earlier value.
    auto e = source->next();
    if (!e || e->kind != EventKind::File || e->text.empty()) return IDCANCEL;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(e->text, ec);
    // Normalising works on the text alone, so the file need not exist: "/a/b/../c" becomes "/a/c"
    // without following links. If no absolute path can be formed, the text is kept as given.
    path_ = ec ? e->text : p.lexically_normal().string();
    return IDOK;
}

}  // namespace korvel::dialog
