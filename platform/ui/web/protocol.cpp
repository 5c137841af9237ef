/*
 * Turns the page's JSON text into checked ClientMessage values, and turns dialog state into JSON
 * for the page. Parsing runs in stages: ReadObject bounds and parses the text, FindRule picks the
 * table entry for its "t", ReadAddress and ReadFields check the window, seq and declared fields,
 * CopyFields moves them into the message, and a rule's fault function may then refuse or complete
 * it. ApplyToDialog carries a dialog message out through an Operator. DialogMirror keeps the last
 * window and control objects it sent: Snapshot sends everything and resets that base, while Diff
 * sends only changed keys and needs a Snapshot first to have any controls to compare. The other
 * functions build the remaining outgoing messages and list directories for the file dialog.
 */
#include "platform/ui/web/protocol.h"

#include <fnmatch.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "platform/ui/labels.h"
#include "platform/ui/operator.h"
#include "platform/ui/web/text.h"

namespace ui::web {

namespace {

// ---- Parsing.

enum class FieldKind { Int, String, Bool };

// One field that a message type declares: its JSON name, the kind its value must have, whether it
// must be present and, for Int, the closed range ReadInt accepts. lo and hi are doubles so they
// compare directly with JSON numbers.
struct FieldRule {
    const char* name;
    FieldKind kind;
    bool required;
    double lo = 0, hi = 0;  // Int: the accepted range
};

// The declared fields of one message, read and checked against its rule.
struct Fields {
    // ReadField fills these maps, keyed by field name. A field absent from the message has no
    // entry, and the getters below then yield 0, an empty string or false.
    std::map<std::string, int64_t> ints;
    std::map<std::string, std::string> strings;
    std::map<std::string, bool> bools;

    int Int(const char* name) const {
        auto it = ints.find(name);
        // The cast keeps every digit because each Int rule's range lies within int, e.g. row's
        // -1..INT_MAX_D.
        return it == ints.end() ? 0 : static_cast<int>(it->second);
    }
    std::string String(const char* name) const {
        auto it = strings.find(name);
        return it == strings.end() ? std::string() : it->second;
    }
    // Tells a missing path from an empty one, which String alone cannot; FilePickFault depends on
    // that difference.
    bool HasString(const char* name) const { return strings.count(name) > 0; }
    bool Bool(const char* name) const {
        auto it = bools.find(name);
        return it != bools.end() && it->second;
    }
};

// Why a message of one kind is refused beyond what its fields' types and
// ranges say, or nullptr; it may complete the message from its fields.
using KindFault = const char* (*)(const Fields& f, ClientMessage& m);

// A message type: the value of its "t", the ClientType it becomes, its declared fields in the
// order ReadFields checks them, and an optional extra check that runs after CopyFields.
struct TypeRule {
    const char* name;
    ClientType type;
    std::vector<FieldRule> fields;
    KindFault fault = nullptr;
};

// The largest control id and system menu command accepted, the top of the 16-bit unsigned range.
constexpr double ID_MAX = 65535;
// INT_MAX as a double, the top of the ranges whose values end up in int fields.
constexpr double INT_MAX_D = 2147483647.0;
// This is 2^53 - 1, so a seq read as a double converts to int64_t without rounding.
constexpr double SEQ_MAX = 9007199254740991.0;  // what a page's number type holds exactly

// Sets enter from the key name, so Enter gives true and Escape false. Any other name is refused
// here because ApplyToDialog treats every key that is not Enter as Escape.
const char* KeyFault(const Fields& f, ClientMessage& m) {
    const std::string key = f.String("key");
    m.enter = key == "Enter";
    return key == "Enter" || key == "Escape" ? nullptr : "unknown key";
}

// The rule's range check admits every whole number from IDOK to IDNO, so only these four named
// buttons are let through here.
const char* AnswerFault(const Fields&, ClientMessage& m) {
    const bool known = m.button == IDOK || m.button == IDCANCEL || m.button == IDYES || m.button == IDNO;
    return known ? nullptr : "unknown button";
}

// The path field is required and already free of control characters, but it may still be an empty
// string; that is refused here.
const char* DirectoryFault(const Fields&, ClientMessage& m) { return m.text.empty() ? "empty path" : nullptr; }

const char* FilePickFault(const Fields& f, ClientMessage& m) {
    // Exactly one of a name and a cancel.
    const bool hasPath = f.HasString("path");
    // m.cancel defaults to false when absent. A path alone passes and cancel true alone passes,
    // but both, neither, or a present but empty path are refused. E.g. {"cancel":false} with no
    // path gives false == false and is refused.
    return hasPath == m.cancel || (hasPath && m.text.empty()) ? "a file answer needs either a path or cancel" : nullptr;
}

// Built once, on the first call. FindRule searches it in order by name, so the first entry whose
// name matches wins.
const std::vector<TypeRule>& Rules() {
    // Shared by every type that addresses a control: a required id from 0 to ID_MAX.
    static const FieldRule id{"id", FieldKind::Int, true, 0, ID_MAX};
    static const std::vector<TypeRule> rules{
        {"click", ClientType::Click, {id}},
        {"type", ClientType::Type, {id, {"text", FieldKind::String, true}}},
        {"select", ClientType::Select, {id, {"index", FieldKind::Int, true, 0, INT_MAX_D}}},
        {"row", ClientType::Row, {id, {"row", FieldKind::Int, true, -1, INT_MAX_D}, {"double", FieldKind::Bool, false}}},
        {"time", ClientType::Time,
         {id, {"h", FieldKind::Int, true, 0, 23}, {"m", FieldKind::Int, true, 0, 59}, {"s", FieldKind::Int, true, 0, 59}}},
        {"ip", ClientType::Ip, {id, {"field", FieldKind::Int, true, 0, 3}, {"value", FieldKind::Int, true, -1, 255}}},
        {"focus", ClientType::Focus, {id}},
        {"key", ClientType::Key, {{"key", FieldKind::String, true}}, KeyFault},
        {"close", ClientType::Close, {}},
        {"minimize", ClientType::Minimize, {}},
        {"sysmenu", ClientType::SysMenu, {{"command", FieldKind::Int, true, 1, ID_MAX}}},
        {"answer", ClientType::Answer, {{"button", FieldKind::Int, true, IDOK, IDNO}}, AnswerFault},
        {"dir", ClientType::Directory, {{"path", FieldKind::String, true}}, DirectoryFault},
        {"pick", ClientType::FilePick, {{"path", FieldKind::String, false}, {"cancel", FieldKind::Bool, false}},
         FilePickFault},
        {"filter", ClientType::Filter, {{"index", FieldKind::Int, true, 0, 63}}},
    };
    return rules;
}

// Each field read into its place in the message. A rule names only its own
// fields: the others are absent and leave their places at their defaults.
void CopyFields(const Fields& f, ClientMessage& m) {
    m.id = f.Int("id");
    // Type carries its text in "text", while Directory and FilePick carry it in "path". For the
    // other types neither field is declared, so text stays empty.
    m.text = f.String(m.type == ClientType::Type ? "text" : "path");
    m.index = f.Int("index");
    m.row = f.Int("row");
    m.doubleClick = f.Bool("double");
    m.hour = f.Int("h");
    m.minute = f.Int("m");
    m.second = f.Int("s");
    m.field = f.Int("field");
    m.value = f.Int("value");
    m.command = f.Int("command");
    m.button = f.Int("button");
    m.cancel = f.Bool("cancel");
}

// Accepts only a JSON number that is finite, whole and within [lo, hi]. For example, 3.0 is read
// as 3, while 3.5, "3", or 70000 for an id are refused. JSON has a single number type, so the
// whole-number test is made on the double.
bool ReadInt(const QJsonValue& v, double lo, double hi, int64_t& out) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi) return false;
    out = static_cast<int64_t>(d);
    return true;
}

// Texts from a page never carry control characters: no control takes them
// and a path with a line break in it is a mistake, not a name.
bool PlainText(const std::string& s) {
    // Checks the bytes of the UTF-8 text. Bytes below 0x20 and DEL are refused, while the bytes of
    // multibyte characters are all 0x80 or above and pass.
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The message as a JSON object, within the size a page may send.
std::optional<QJsonObject> ReadObject(std::string_view text, std::string& why) {
    // The size is checked before parsing so an oversized text costs no JSON work; the count is in
    // bytes, not characters.
    if (text.size() > MAX_MESSAGE_BYTES) {
        why = "message longer than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
    if (error.error != QJsonParseError::NoError) {
        why = "not JSON: " + S(error.errorString());
        return std::nullopt;
    }
    // A valid array or scalar document is still refused, because every field is looked up by key.
    if (!doc.isObject()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    return doc.object();
}

// The rule of the message's type ("t").
const TypeRule* FindRule(const QJsonObject& o, std::string& why) {
    // value() of a missing key is undefined, and isString rejects it just as it rejects a number.
    const QJsonValue t = o.value("t");
    if (!t.isString()) {
        why = "no message type";
        return nullptr;
    }
    const std::string typeName = S(t.toString());
    const auto& rules = Rules();
    auto rule = std::find_if(rules.begin(), rules.end(), [&](const TypeRule& r) { return typeName == r.name; });
    if (rule == rules.end()) {
        // The echoed name is cut to 32 bytes, so a long unknown type cannot make the reason long.
        why = "unknown message type \"" + typeName.substr(0, 32) + "\"";
        return nullptr;
    }
    return &*rule;
}

// The fields every message has: its window ("w") and its number ("seq", optional).
bool ReadAddress(const QJsonObject& o, ClientMessage& m, std::string& why) {
    int64_t n = 0;
    // The window must be a whole number from 1 to INT_MAX; 0 and negative numbers are refused.
    if (!ReadInt(o.value("w"), 1, INT_MAX_D, n)) {
        why = "no valid window number";
        return false;
    }
    m.window = static_cast<int>(n);
    // Without seq, m.seq stays empty and the session sends no ack for this message. With seq, any
    // whole number from 0 to 2^53 - 1 is taken.
    if (o.contains("seq")) {
        if (!ReadInt(o.value("seq"), 0, SEQ_MAX, n)) {
            why = "invalid seq";
            return false;
        }
        m.seq = n;
    }
    return true;
}

// One declared field, when present: of its kind and range, or refused.
bool ReadField(const FieldRule& f, const QJsonValue& v, Fields& out) {
    switch (f.kind) {
    case FieldKind::Int: {
        int64_t n = 0;
        if (!ReadInt(v, f.lo, f.hi, n)) return false;
        out.ints[f.name] = n;
        return true;
    }
    case FieldKind::String:
        if (!v.isString()) return false;
        out.strings[f.name] = S(v.toString());
        // The string is stored before it is checked, but a false return makes the whole parse
        // fail, so the stored value is never used.
        return PlainText(out.strings[f.name]);
    case FieldKind::Bool:
        if (!v.isBool()) return false;
        out.bools[f.name] = v.toBool();
        return true;
    }
    // Reached only with a FieldKind value outside the enumerators.
    return false;
}

// The rule's fields, each required one present; then no field the rule does not name.
bool ReadFields(const QJsonObject& o, const TypeRule& rule, Fields& out, std::string& why) {
    // t, w and seq are read elsewhere but belong to every message, so they count as known.
    std::set<std::string> known{"t", "w", "seq"};
    for (const FieldRule& f : rule.fields) {
        known.insert(f.name);
        const QJsonValue v = o.value(f.name);
        // isUndefined is true only for a missing key. An explicit null counts as present and then
        // fails its kind check.
        if (v.isUndefined()) {
            if (f.required) {
                why = std::string("missing field ") + f.name;
                return false;
            }
            continue;
        }
        if (!ReadField(f, v, out)) {
            why = std::string("invalid field ") + f.name;
            return false;
        }
    }
    // This runs after every declared field has been checked, so a message with both a missing or
    // invalid field and an unknown one reports the former.
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!known.count(S(it.key()))) {
            why = "unknown field " + S(it.key()).substr(0, 32);
            return false;
        }
    }
    return true;
}

// ---- State.

const char* KindName(ControlKind kind) {
    // Gives the kind name the page uses; a value outside the enumerators falls back to "static".
    switch (kind) {
    case ControlKind::Static: return "static";
    case ControlKind::GroupBox: return "group";
    case ControlKind::PushButton: return "button";
    case ControlKind::CheckBox: return "check";
    case ControlKind::RadioButton: return "radio";
    case ControlKind::Edit: return "edit";
    case ControlKind::ComboBox: return "combo";
    case ControlKind::ListView: return "list";
    case ControlKind::ProgressBar: return "progress";
    case ControlKind::TimePicker: return "time";
    case ControlKind::IpAddress: return "ip";
    case ControlKind::Icon: return "icon";
    }
    return "static";
}

const char* AlignName(Align a) {
    switch (a) {
    case Align::Center: return "center";
    case Align::Right: return "right";
    default: return "left";
    }
}

QString CssColor(Color c) {
    char text[8];
    // The low byte of c is red, the next byte green and the third blue, so 0x0000FF becomes
    // "#ff0000". Seven characters and the terminator fill the buffer exactly.
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    return QString::fromLatin1(text);
}

QJsonArray Strings(const std::vector<std::string>& items) {
    QJsonArray a;
    for (const std::string& s : items) a.append(Q(s));
    return a;
}

// Only these two names count; the page receives the result as the font's "cjk" flag.
bool IsCjkFont(const std::string& name) { return name == "宋体" || name == "SimSun"; }

}  // namespace

// Each stage sets why and stops at the first refusal, so nothing partial is returned. The fault
// function runs last because it reads values already copied into m, such as button or text.
std::optional<ClientMessage> ParseClientMessage(std::string_view text, std::string& why) {
    const std::optional<QJsonObject> o = ReadObject(text, why);
    if (!o) return std::nullopt;
    const TypeRule* rule = FindRule(*o, why);
    if (!rule) return std::nullopt;
    ClientMessage m;
    m.type = rule->type;
    Fields fields;
    // ReadAddress runs first, so a message with both a bad window and a bad field reports the
    // window.
    if (!ReadAddress(*o, m, why) || !ReadFields(*o, *rule, fields, why)) return std::nullopt;
    CopyFields(fields, m);
    if (const char* fault = rule->fault ? rule->fault(fields, m) : nullptr) {
        why = fault;
        return std::nullopt;
    }
    return m;
}

// Types not named below, including Key, Close and Minimize, count as dialog messages.
bool IsDialogMessage(ClientType type) {
    switch (type) {
    case ClientType::Answer:
    case ClientType::Directory:
    case ClientType::FilePick:
    case ClientType::Filter:
        return false;
    default:
        return true;
    }
}

bool ApplyToDialog(const ClientMessage& m, Dialog& dialog) {
    // A closed or ended dialog takes nothing, and the caller gets false, as for a refused action.
    if (!dialog.IsOpen() || dialog.Ended()) return false;
    Operator op(dialog);
    switch (m.type) {
    case ClientType::Click: return op.Click(m.id);
    case ClientType::Type: return op.Type(m.id, m.text);
    case ClientType::Select: return op.Select(m.id, m.index);
    // row is accepted from -1 upward; the operator's row methods decide what a given row does.
    case ClientType::Row: return m.doubleClick ? op.DoubleClickRow(m.id, m.row) : op.ClickRow(m.id, m.row);
    case ClientType::Time: return op.SetTime(m.id, m.hour, m.minute, m.second);
    case ClientType::Ip: return op.SetIpField(m.id, m.field, m.value);
    case ClientType::Focus: return op.Focus(m.id);
    // Key, Close and Minimize report true without a check, since their operator calls give no
    // result here.
    case ClientType::Key:
        if (m.enter) op.PressEnter();
        else op.PressEscape();
        return true;
    case ClientType::Close:
        op.CloseBox();
        return true;
    case ClientType::Minimize:
        op.Minimize();
        return true;
    case ClientType::SysMenu: {
        // Only what the window's menu offers: a page cannot send a command
        // the operator could not have chosen.
        const auto& menu = dialog.SystemMenu();
        // SC_RESTORE passes even when the menu lists no item with that command.
        if (m.command != SC_RESTORE &&
            std::none_of(menu.begin(), menu.end(), [&](const MenuItem& i) { return i.command == m.command; }))
            return false;
        op.SysCommand(m.command);
        return true;
    }
    default:
        // Message box and file dialog types reach this case and are refused.
        return false;
    }
}

// A '&' is dropped and the character after it is kept whatever it is. So "&&" gives "&" and
// "Sa&ve" gives "Save", while a '&' at the very end is kept.
std::string AccessibleText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// labels_ is computed once from the template and read by control position in Snapshot. The dialog
// is held by reference and must outlive the mirror.
DialogMirror::DialogMirror(int window, Dialog& dialog)
    : window_(window), dialog_(dialog), labels_(LabelSources(dialog.Template())) {}

// Diff compares every key set here against lastWindow_, so a key added here travels in both open
// and update messages.
QJsonObject DialogMirror::WindowState() const {
    QJsonObject w;
    w["title"] = Q(dialog_.Title());
    w["status"] = Q(dialog_.StatusLine());
    w["vis"] = dialog_.IsVisible();
    w["min"] = dialog_.IsMinimized();
    w["focus"] = dialog_.FocusItem();
    QJsonArray menu;
    for (const MenuItem& item : dialog_.SystemMenu())
        menu.append(QJsonObject{{"command", item.command}, {"text", Q(item.text)}});
    w["sysmenu"] = menu;
    return w;
}

// Builds only the fields that can change while the dialog is open; the fixed ones, such as kind
// and rect, are added once in Snapshot.
QJsonObject DialogMirror::ControlState(size_t index) const {
    const ControlTemplate& t = dialog_.Template().controls[index];
    QJsonObject c;
    // A control without an id (or a second one with the same id) shows its
    // template: nobody can address it to change it.
    bool live = t.id >= 0 && dialog_.HasControl(t.id);
    // For example, if controls 0 and 3 both have id 7, control 0 is live and control 3 shows its
    // template, since both would otherwise read the same Item.
    for (size_t j = 0; live && j < index; ++j) live = dialog_.Template().controls[j].id != t.id;
    // For a control that is not live: its template's id, kind, text, style and icon, with every
    // other state at Control's defaults.
    Control fixed;
    fixed.id = t.id;
    fixed.kind = t.kind;
    fixed.text = t.text;
    fixed.style = t.style;
    fixed.iconId = t.iconId;
    const Control& s = live ? dialog_.Item(t.id) : fixed;
    c["text"] = Q(s.text);
    c["on"] = s.enabled;
    c["vis"] = s.visible;
    switch (t.kind) {
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
        c["checked"] = s.checked;
        break;
    case ControlKind::Edit:
        c["limit"] = static_cast<qint64>(s.limit);
        c["ro"] = s.readOnly;
        break;
    case ControlKind::ComboBox:
        c["items"] = Strings(s.items);
        c["sel"] = s.selection;
        break;
    case ControlKind::ListView: {
        QJsonArray columns;
        for (const ListColumn& col : s.columns)
            columns.append(QJsonObject{{"text", Q(col.text)}, {"align", AlignName(col.align)}, {"width", col.widthPx}});
        c["cols"] = columns;
        QJsonArray rows, colors;
        bool anyColor = false;
        for (size_t r = 0; r < s.rows.size(); ++r) {
            QJsonArray texts, rowColors;
            // At least one column is used, so a list without columns still sends each row's first
            // text. Missing cells become empty strings.
            for (size_t col = 0; col < std::max<size_t>(s.columns.size(), 1); ++col) {
                texts.append(Q(col < s.rows[r].texts.size() ? s.rows[r].texts[col] : std::string()));
                std::optional<Color> color =
                    live ? dialog_.ListCellColor(t.id, static_cast<int>(r), static_cast<int>(col)) : std::nullopt;
                anyColor |= color.has_value();
                rowColors.append(color ? QJsonValue(CssColor(*color)) : QJsonValue());
            }
            rows.append(texts);
            colors.append(rowColors);
        }
        c["rows"] = rows;
        // Most lists draw in one colour: say nothing rather than a table of nulls.
        c["colors"] = anyColor ? colors : QJsonArray();
        c["sel"] = s.selection;
        c["hot"] = s.hotItem;
        c["grid"] = (s.exStyle & LVS_EX_GRIDLINES) != 0;
        break;
    }
    case ControlKind::ProgressBar:
        c["min"] = s.rangeMin;
        c["max"] = s.rangeMax;
        c["pos"] = s.position;
        break;
    case ControlKind::TimePicker:
        c["time"] = QJsonArray{s.time.hour, s.time.minute, s.time.second};
        break;
    case ControlKind::IpAddress:
        c["ip"] = QJsonArray{s.ip[0], s.ip[1], s.ip[2], s.ip[3]};
        break;
    default:
        break;
    }
    return c;
}

// Resets both bases, so afterwards Diff compares against exactly what this message carried. Every
// page that is to receive later updates must therefore be sent this message.
QJsonObject DialogMirror::Snapshot() {
    const DialogTemplate& tpl = dialog_.Template();
    QJsonObject m;
    m["t"] = "open";
    m["kind"] = "dialog";
    m["w"] = window_;
    m["template"] = tpl.id;
    m["font"] = QJsonObject{{"name", Q(tpl.fontName)}, {"points", tpl.fontPoints}, {"cjk", IsCjkFont(tpl.fontName)}};
    m["width"] = tpl.width;
    m["height"] = tpl.height;
    m["caption"] = (tpl.style & DS_CAPTION) != 0;
    m["closebox"] = (tpl.style & DS_SYSMENU) != 0;
    m["minbox"] = (tpl.style & DS_MINIMIZEBOX) != 0;
    lastWindow_ = WindowState();
    m["win"] = lastWindow_;
    QJsonArray controls;
    // Sized from the template, so Diff covers the same controls until the next Snapshot.
    lastControls_.assign(tpl.controls.size(), QJsonObject());
    for (size_t i = 0; i < tpl.controls.size(); ++i) {
        const ControlTemplate& t = tpl.controls[i];
        QJsonObject c{{"k", static_cast<int>(i)},
                      {"id", t.id},
                      {"kind", KindName(t.kind)},
                      {"rect", QJsonArray{t.rect.x, t.rect.y, t.rect.w, t.rect.h}},
                      {"label", labels_[i]},
                      {"default", (t.style & STYLE_DEFAULT) != 0},
                      {"group", (t.style & STYLE_GROUP) != 0},
                      {"number", (t.style & STYLE_NUMBER) != 0},
                      {"align", (t.style & STYLE_CENTER) ? "center" : (t.style & STYLE_RIGHT) ? "right" : "left"}};
        lastControls_[i] = ControlState(i);
        // Merges the changing fields into the fixed ones, so the open message carries one object
        // per control holding both.
        for (auto it = lastControls_[i].begin(); it != lastControls_[i].end(); ++it) c[it.key()] = it.value();
        controls.append(c);
    }
    m["controls"] = controls;
    return m;
}

// Compares key by key with what was last sent. Changed window keys go alone under "win", and each
// changed control goes as its index "k" plus only its changed keys.
std::optional<QJsonObject> DialogMirror::Diff() {
    QJsonObject m{{"t", "update"}, {"w", window_}};
    bool changed = false;
    const QJsonObject w = WindowState();
    QJsonObject wd;
    for (auto it = w.begin(); it != w.end(); ++it)
        if (lastWindow_.value(it.key()) != it.value()) wd[it.key()] = it.value();
    if (!wd.isEmpty()) {
        m["win"] = wd;
        // The base moves only when something differs; when nothing differs it is equal either way.
        lastWindow_ = w;
        changed = true;
    }
    QJsonArray controls;
    for (size_t i = 0; i < lastControls_.size(); ++i) {
        const QJsonObject now = ControlState(i);
        // Comparing whole objects first skips an unchanged control, the common case, without
        // looking at its keys.
        if (now == lastControls_[i]) continue;
        // Only the fields that changed: a status tick moves a few texts, not the dialog.
        QJsonObject d{{"k", static_cast<int>(i)}};
        for (auto it = now.begin(); it != now.end(); ++it)
            if (lastControls_[i].value(it.key()) != it.value()) d[it.key()] = it.value();
        controls.append(d);
        lastControls_[i] = now;
    }
    if (!controls.isEmpty()) {
        m["controls"] = controls;
        changed = true;
    }
    // nullopt lets the caller send nothing when neither the window nor any control changed.
    if (!changed) return std::nullopt;
    return m;
}

// Lists the buttons in display order with their result ids; the page answers with one of these ids
// in an Answer message.
QJsonObject MessageBoxSnapshot(int window, int ownerWindow, const std::string& caption, const std::string& text,
                               MessageButtons buttons) {
    QJsonArray b;
    switch (buttons) {
    case MessageButtons::Ok: b = {QJsonObject{{"id", IDOK}, {"text", "OK"}}}; break;
    case MessageButtons::OkCancel:
        b = {QJsonObject{{"id", IDOK}, {"text", "OK"}}, QJsonObject{{"id", IDCANCEL}, {"text", "Cancel"}}};
        break;
    case MessageButtons::YesNo:
        b = {QJsonObject{{"id", IDYES}, {"text", "Yes"}}, QJsonObject{{"id", IDNO}, {"text", "No"}}};
        break;
    }
    // Escape and the close box answer as the Qt host's box does.
    const int escape = EscapeAnswer(buttons);
    return QJsonObject{{"t", "open"},       {"kind", "message"}, {"w", window},  {"owner", ownerWindow},
                       {"title", Q(caption)}, {"text", Q(text)},   {"buttons", b}, {"escape", escape}};
}

// An unreadable directory gives false, with entries left cleared. An error partway through ends
// the listing early but still returns true with what was read so far.
bool ListDirectory(const std::string& path, const std::string& patterns, std::vector<DirEntry>& entries) {
    namespace fs = std::filesystem;
    entries.clear();
    std::error_code ec;
    fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    std::vector<std::string> globs;
    size_t start = 0;
    // The test is <= so a piece after the last ';' still counts. For example, " *.ts;*.trp" gives
    // "*.ts" and "*.trp", and an empty string gives one empty piece that is dropped.
    while (start <= patterns.size()) {
        size_t end = patterns.find(';', start);
        if (end == std::string::npos) end = patterns.size();
        std::string p = patterns.substr(start, end - start);
        // Only leading spaces are removed; a piece made only of spaces becomes empty and is
        // dropped.
        p.erase(0, p.find_first_not_of(' '));
        // "*.*" becomes "*" so that names without a dot match too, since fnmatch would otherwise
        // require a dot.
        if (!p.empty()) globs.push_back(p == "*.*" ? "*" : p);
        start = end + 1;
    }
    std::vector<DirEntry> dirs, files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Entries whose names start with '.' are left out of the listing.
        if (name.empty() || name[0] == '.') continue;
        std::error_code typeError;
        // When the type cannot be read, is_directory gives false and the entry goes on to be
        // treated as a file.
        if (it->is_directory(typeError)) {
            // Directories are listed whatever the patterns are, so the dialog can still go into
            // them.
            dirs.push_back({name, true, 0});
            continue;
        }
        const bool matches =
            globs.empty() || std::any_of(globs.begin(), globs.end(), [&](const std::string& g) {
                // FNM_CASEFOLD makes a file named "A.TS" match "*.ts".
                return ::fnmatch(g.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
            });
        if (!matches) continue;
        std::error_code sizeError;
        const uintmax_t size = it->file_size(sizeError);
        // A size that cannot be read shows as 0 rather than dropping the file.
        files.push_back({name, false, sizeError ? 0 : static_cast<uint64_t>(size)});
    }
    // std::string ordering compares bytes, so "B" sorts before "a".
    auto byName = [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; };
    std::sort(dirs.begin(), dirs.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    entries = std::move(dirs);
    entries.insert(entries.end(), files.begin(), files.end());
    return true;
}

QJsonObject FileDialogSnapshot(int window, int ownerWindow, const FileDialogRequest& request,
                               const std::string& directory, int filterIndex, const std::vector<DirEntry>& entries,
                               const std::string& error) {
    QJsonArray filters;
    for (const FilterEntry& f : ParseFileFilter(request.filter))
        filters.append(QJsonObject{{"text", Q(f.description)}, {"pattern", Q(f.pattern)}});
    QJsonArray list;
    for (const DirEntry& e : entries)
        list.append(QJsonObject{{"name", Q(e.name)}, {"dir", e.directory}, {"size", static_cast<double>(e.size)}});
    // At a root the parent equals the directory (e.g. "/" gives "/"), and the page then gets an
    // empty parent.
    const std::string parent = std::filesystem::path(directory).parent_path().string();
    return QJsonObject{{"t", "open"},
                       {"kind", "file"},
                       {"w", window},
                       {"owner", ownerWindow},
                       {"title", request.save ? "Save As" : "Open"},
                       {"save", request.save},
                       {"dir", Q(directory)},
                       {"parent", parent == directory ? QString() : Q(parent)},
                       {"name", Q(request.initialName)},
                       {"filters", filters},
                       {"filter", filterIndex},
                       {"entries", list},
                       {"error", Q(error)}};
}

QJsonObject CloseMessage(int window) { return QJsonObject{{"t", "close"}, {"w", window}}; }

// ReadAddress keeps seq at or below 2^53 - 1, so the double holds it exactly.
QJsonObject AckMessage(int64_t seq) { return QJsonObject{{"t", "ack"}, {"seq", static_cast<double>(seq)}}; }

QJsonObject PagesMessage(int pages) { return QJsonObject{{"t", "pages"}, {"n", pages}}; }

QJsonObject ChartMessage(const std::deque<ChartPoint>& points) {
    QJsonArray list;
    // Figures go as doubles: exact up to 2^53, which no rate or count reaches.
    for (const ChartPoint& p : points)
        list.append(QJsonArray{static_cast<double>(p.time), static_cast<double>(p.bitsPerSecond),
                               static_cast<double>(p.errors)});
    return QJsonObject{{"t", "chart"}, {"points", list}};
}

std::string ToText(const QJsonObject& message) {
    // Compact output keeps the text on one line, with no whitespace between tokens.
    return QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace ui::web
