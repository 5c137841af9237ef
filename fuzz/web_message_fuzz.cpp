// Parses arbitrary bytes as a message from a web page, as the web host does,
// and applies what passes to a dialog with every kind of control. Nothing
// may crash or hang; what passes must hold the ranges the parser promises.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/ui/headless_host.h"
#include "platform/ui/web/protocol.h"

namespace {

using namespace ui;

// Builds one dialog, id 1, holding every control kind it lists, with ids 1 to 13; control 13 is an
// Edit that accepts only numbers (STYLE_NUMBER), and 6 and 7 form a radio group starting at 6.
DialogTemplate AllKinds() {
    return DialogTemplate{
        1, "Fuzz", "MS Shell Dlg", 9, 200, 150, DS_CAPTION | DS_SYSMENU | DS_MINIMIZEBOX,
        {
            {1, ControlKind::PushButton, "OK", STYLE_DEFAULT, {5, 130, 40, 14}},
            {2, ControlKind::PushButton, "Cancel", 0, {50, 130, 40, 14}},
            {3, ControlKind::Static, "Name:", 0, {5, 5, 30, 8}},
            {4, ControlKind::Edit, "", 0, {40, 3, 80, 12}},
            {5, ControlKind::CheckBox, "Limit", 0, {5, 20, 50, 10}},
            {6, ControlKind::RadioButton, "One", STYLE_GROUP, {5, 35, 40, 10}},
            {7, ControlKind::RadioButton, "Two", 0, {50, 35, 40, 10}},
            {8, ControlKind::ComboBox, "", 0, {95, 35, 60, 12}},
            {9, ControlKind::ListView, "", 0, {5, 50, 150, 40}},
            {10, ControlKind::ProgressBar, "", 0, {5, 95, 150, 8}},
            {11, ControlKind::TimePicker, "", 0, {5, 105, 60, 12}},
            {12, ControlKind::IpAddress, "", 0, {70, 105, 60, 12}},
            {13, ControlKind::Edit, "", STYLE_NUMBER, {5, 118, 60, 12}},
        }};
}

class FuzzDialog : public Dialog {
public:
    explicit FuzzDialog(Host& host) : Dialog(host, AllKinds()) {}

protected:
    // Gives the combo two items, the list view a column and two rows, edit 4 a limit of 8 and the
    // system menu an item, so that selection, edit and menu messages have targets that exist.
    bool OnInitDialog() override {
        ComboAdd(8, "a");
        ComboAdd(8, "b");
        ListInsertColumn(9, 0, {"File", Align::Left, 80});
        ListInsertRow(9, 0, "x");
        ListInsertRow(9, 1, "y");
        SetLimit(4, 8);
        AppendSystemMenuItem(0x10, "About");
        return true;
    }
};

}  // namespace

// The host, dialog and mirror are static and serve every input; once a message has ended the
// dialog, it is closed, a new one is opened and the mirror takes a fresh snapshot, so later diffs
// compare against that dialog.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HeadlessHost host;
    static std::unique_ptr<FuzzDialog> dialog;
    static std::unique_ptr<web::DialogMirror> mirror;
    if (!dialog || dialog->Ended()) {
        if (dialog) host.Close(*dialog);
        dialog = std::make_unique<FuzzDialog>(host);
        host.Open(*dialog);
        mirror = std::make_unique<web::DialogMirror>(1, *dialog);
        mirror->Snapshot();
    }
    std::string why;
    const std::optional<web::ClientMessage> m =
        web::ParseClientMessage(std::string_view(reinterpret_cast<const char*>(data), size), why);
    // A rejected message must come with a reason; an empty one aborts.
    if (!m) {
        if (why.empty()) std::abort();
        return 0;
    }
    // An accepted message keeps the parser's ranges: no more than MAX_MESSAGE_BYTES, window at
    // least 1, id 0 to 65535, time fields within a day, and an IP field index of 0 to 3 with a
    // value of -1 to 255.
    if (size > web::MAX_MESSAGE_BYTES || m->window < 1 || m->id < 0 || m->id > 65535) std::abort();
    if (m->type == web::ClientType::Time && (m->hour > 23 || m->minute > 59 || m->second > 59)) std::abort();
    if (m->type == web::ClientType::Ip && (m->field < 0 || m->field > 3 || m->value < -1 || m->value > 255)) std::abort();
    // Only dialog messages are applied; the others are checked against the ranges and nothing
    // more.
    if (web::IsDialogMessage(m->type)) web::ApplyToDialog(*m, *dialog);
    // Whatever changed reads back as a valid message for the page.
    if (std::optional<QJsonObject> diff = mirror->Diff(); diff && web::ToText(*diff).empty()) std::abort();
    return 0;
}
