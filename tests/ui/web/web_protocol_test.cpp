// The web host's protocol on dialogs of the headless host: what a page is
// told (snapshots, diffs of only what changed, labels), what it may send,
// and that every malformed message is refused before it changes anything.
#include "platform/ui/web/protocol.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <filesystem>
#include <fstream>

#include "platform/ui/headless_host.h"

namespace ui::web {
namespace {

// Control ids of the test dialog. Snapshots and diffs name controls by their index in the template
// list ("k") instead, so IDC_NAME (101) is index 1 and IDC_GO (110) is index 11.
enum : int { IDC_LABEL = 100, IDC_NAME = 101, IDC_CHECK = 102, IDC_R1 = 103, IDC_R2 = 104, IDC_KIND = 105,
             IDC_LIST = 106, IDC_BAR = 107, IDC_TIME = 108, IDC_IP = 109, IDC_GO = 110 };

// Thirteen controls in a 200 by 150 dialog: statics placed before or after the fields they name, a
// radio group whose first button carries STYLE_GROUP, an unnamed static with id -1 after the IP
// field, and Go as the default button. The snapshot test checks indexes into this order, so
// inserting or moving an entry shifts them.
DialogTemplate TestTemplate() {
    return DialogTemplate{
        7, "Test", "MS Shell Dlg", 9, 200, 150, DS_CAPTION | DS_SYSMENU,
        {
            {IDC_LABEL, ControlKind::Static, "&Name:", 0, {5, 5, 30, 8}},
            {IDC_NAME, ControlKind::Edit, "", 0, {40, 3, 80, 12}},
            {IDC_CHECK, ControlKind::CheckBox, "&Limit", 0, {5, 20, 50, 10}},
            {IDC_R1, ControlKind::RadioButton, "One", STYLE_GROUP, {5, 35, 40, 10}},
            {IDC_R2, ControlKind::RadioButton, "Two", 0, {50, 35, 40, 10}},
            {IDC_KIND, ControlKind::ComboBox, "", 0, {95, 35, 60, 12}},
            {IDC_LIST, ControlKind::ListView, "", 0, {5, 50, 150, 40}},
            {IDC_BAR, ControlKind::ProgressBar, "", 0, {5, 95, 150, 8}},
            {IDC_TIME, ControlKind::TimePicker, "", 0, {5, 105, 60, 12}},
            {IDC_IP, ControlKind::IpAddress, "", 0, {70, 105, 60, 12}},
            {-1, ControlKind::Static, "units", 0, {135, 107, 30, 8}},
            {IDC_GO, ControlKind::PushButton, "&Go", STYLE_DEFAULT, {5, 130, 40, 14}},
            {IDCANCEL, ControlKind::PushButton, "Cancel", 0, {50, 130, 40, 14}},
        }};
}

// Fills the combo box and list view when opened, records every command, and colours list cells red
// through custom draw so the mirror's colour output can be checked.
class TestDialog : public Dialog {
public:
    explicit TestDialog(Host& host) : Dialog(host, TestTemplate()) {}
    std::vector<std::pair<int, Notify>> commands;

protected:
    // Leaves two combo items, two columns and two rows, and only row 1 gets item data 1, which is
    // what OnCustomDraw tests. The system menu gets command 0x10, so the sysmenu message with
    // command 17 (0x11) is one the menu lacks.
    bool OnInitDialog() override {
        ComboAdd(IDC_KIND, "alpha");
        ComboAdd(IDC_KIND, "beta");
        ListInsertColumn(IDC_LIST, 0, {"File", Align::Left, 80});
        ListInsertColumn(IDC_LIST, 1, {"Size", Align::Right, 40});
        ListInsertRow(IDC_LIST, 0, "a.ts");
        ListSetText(IDC_LIST, 0, 1, "1");
        ListInsertRow(IDC_LIST, 1, "b.ts");
        ListSetData(IDC_LIST, 1, 1);
        AppendSystemMenuItem(0x10, "About");
        return true;
    }
    // Every command is logged, including cancelled ones. Go rewrites the label, so a click that
    // came through Enter shows up in ItemText. False is returned only for IDCANCEL, the case the
    // Escape message expects to end the dialog with IDCANCEL.
    bool OnCommand(int id, Notify code) override {
        commands.emplace_back(id, code);
        if (id == IDC_GO) SetItemText(IDC_LABEL, "Done:");
        return id != IDCANCEL;
    }
    // Sub-items are asked for on every item, and only cells whose row data is 1 get red text. With
    // row 1 set in OnInitDialog, the snapshot shows row 1 red and row 0 not.
    uint32_t OnCustomDraw(int, CustomDraw& draw) override {
        if (draw.stage == DrawStage::SubItemPrePaint && draw.itemData == 1) draw.textColor = RGB(255, 0, 0);
        return CDRF_NOTIFYSUBITEMDRAW;
    }
};

class WebProtocolTest : public ::testing::Test {
protected:
    // Each test starts with the dialog opened on the headless host, so OnInitDialog has run before
    // any mirror is built.
    void SetUp() override { host.Open(dialog); }
    // The Escape case ends the dialog, so closing only happens while it is still open.
    void TearDown() override {
        if (dialog.IsOpen()) host.Close(dialog);
    }
    // A message that should parse but does not fails the test with the parser's reason and yields
    // a default ClientMessage, so the test goes on.
    ClientMessage Parse(const std::string& text) {
        std::string why;
        std::optional<ClientMessage> m = ParseClientMessage(text, why);
        EXPECT_TRUE(m.has_value()) << text << ": " << why;
        return m.value_or(ClientMessage{});
    }
    // Finds a control entry by its "k" index, since a diff lists only the controls that changed
    // and their array positions do not match template indexes. An empty object means none matched.
    static QJsonObject ControlIn(const QJsonObject& message, int index) {
        for (const QJsonValue& c : message["controls"].toArray())
            if (c["k"].toInt() == index) return c.toObject();
        return {};
    }
    HeadlessHost host;
    TestDialog dialog{host};
};

TEST_F(WebProtocolTest, SnapshotCarriesTemplateStateAndLabels) {
    // Window number 3 given here comes back as "w" in the messages of this mirror.
    DialogMirror mirror(3, dialog);
    const QJsonObject open = mirror.Snapshot();
    EXPECT_EQ(open["t"].toString(), "open");
    EXPECT_EQ(open["w"].toInt(), 3);
    EXPECT_EQ(open["width"].toInt(), 200);
    EXPECT_EQ(open["font"]["points"].toInt(), 9);
    EXPECT_EQ(open["win"]["sysmenu"].toArray().size(), 2);  // a separator, then the item
    const QJsonArray controls = open["controls"].toArray();
    // One entry per template control, the unnamed static with id -1 included.
    ASSERT_EQ(controls.size(), 13);
    // The edit is named by the static text before it; the IP field by the
    // text after it; the combo box by the radio button on its left.
    EXPECT_EQ(controls[1]["label"].toInt(), 0);
    // Index 10 is the id -1 "units" static that follows the IP field.
    EXPECT_EQ(controls[9]["label"].toInt(), 10);
    // Index 4 is radio button "Two", which sits left of the combo box on the same row.
    EXPECT_EQ(controls[5]["label"].toInt(), 4);
    // The check box carries its own text, so no label index is given.
    EXPECT_EQ(controls[2]["label"].toInt(), -1);
    EXPECT_EQ(controls[5]["items"].toArray().size(), 2);
    // rows is row-major text: row 0, column 1 holds "1" from ListSetText.
    EXPECT_EQ(controls[6]["rows"].toArray()[0].toArray()[1].toString(), "1");
    // Only the row whose item data asks for it is drawn red.
    EXPECT_TRUE(controls[6]["colors"].toArray()[0].toArray()[0].isNull());
    // colors is indexed [row][column], and a cell with no colour is null. Row 1 column 0 carries
    // OnCustomDraw's RGB(255, 0, 0) as "#ff0000".
    EXPECT_EQ(controls[6]["colors"].toArray()[1].toArray()[0].toString(), "#ff0000");
    EXPECT_EQ(controls[11]["default"].toBool(), true);
    // The first field of an IP control nobody has typed in is reported as -1.
    EXPECT_EQ(controls[9]["ip"].toArray()[0].toInt(), -1);
}

TEST_F(WebProtocolTest, DiffSendsOnlyChangedFields) {
    DialogMirror mirror(1, dialog);
    // The snapshot sets the baseline. With nothing changed since, Diff returns no message at all
    // rather than an empty update.
    mirror.Snapshot();
    EXPECT_FALSE(mirror.Diff().has_value());

    dialog.SetItemText(IDC_LABEL, "Title:");
    dialog.EnableItem(IDC_GO, false);
    dialog.ProgressSetPos(IDC_BAR, 40);
    dialog.SetTitle("Busy");
    std::optional<QJsonObject> diff = mirror.Diff();
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ((*diff)["t"].toString(), "update");
    // Only the title changed at window level, so win holds that one key.
    EXPECT_EQ((*diff)["win"].toObject().keys(), QStringList{"title"});
    const QJsonArray controls = (*diff)["controls"].toArray();
    // Three changed controls: the label's text, Go's enabled state and the progress bar's
    // position. Each entry carries "k" plus only the changed fields.
    ASSERT_EQ(controls.size(), 3);
    EXPECT_EQ(ControlIn(*diff, 0).keys(), (QStringList{"k", "text"}));
    EXPECT_EQ(ControlIn(*diff, 11).keys(), (QStringList{"k", "on"}));
    EXPECT_EQ(ControlIn(*diff, 7)["pos"].toInt(), 40);
    // Each Diff moves the baseline forward, so the same changes are not sent twice.
    EXPECT_FALSE(mirror.Diff().has_value());

    // A colour that follows the dialog's own state shows up too.
    dialog.ListSetData(IDC_LIST, 0, 1);
    diff = mirror.Diff();
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(ControlIn(*diff, 6)["colors"].toArray()[0].toArray()[1].toString(), "#ff0000");
}

TEST_F(WebProtocolTest, MessagesReachTheDialogThroughTheOperator) {
    // Parsing and applying are separate steps. ApplyToDialog checks the message against the
    // dialog's current state and returns whether it took effect. A seq field is accepted alongside
    // the type's own fields.
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"type","w":1,"id":101,"text":"rec.ts","seq":4})"), dialog));
    EXPECT_EQ(dialog.ItemText(IDC_NAME), "rec.ts");
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"click","w":1,"id":102})"), dialog));
    EXPECT_TRUE(dialog.IsChecked(IDC_CHECK));
    // Clicking the second radio button of the group checks it.
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"click","w":1,"id":104})"), dialog));
    EXPECT_TRUE(dialog.IsChecked(IDC_R2));
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"select","w":1,"id":105,"index":1})"), dialog));
    EXPECT_EQ(dialog.ComboSelection(IDC_KIND), 1);
    // A double-click on row 1 selects that row.
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"row","w":1,"id":106,"row":1,"double":true})"), dialog));
    EXPECT_EQ(dialog.ListSelection(IDC_LIST), 1);
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"time","w":1,"id":108,"h":1,"m":2,"s":3})"), dialog));
    EXPECT_EQ(dialog.TimeGet(IDC_TIME).minute, 2);
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"ip","w":1,"id":109,"field":0,"value":10})"), dialog));
    uint32_t address = 0;
    // With one field set, 10 in field 0 lands in the address's top byte, 10 << 24, and IpGet
    // returns 1.
    EXPECT_EQ(dialog.IpGet(IDC_IP, address), 1);
    EXPECT_EQ(address, 10u << 24);
    // Enter clicks the default button.
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"key","w":1,"key":"Enter"})"), dialog));
    EXPECT_EQ(dialog.ItemText(IDC_LABEL), "Done:");
    EXPECT_EQ(dialog.commands.back(), std::make_pair(static_cast<int>(IDC_GO), Notify::Clicked));
    // From here every message must be refused, so the command log must not grow.
    const size_t before = dialog.commands.size();
    // What the operator could not have done changes nothing: a disabled
    // button, a command not in the system menu, a row past the end.
    dialog.EnableItem(IDC_GO, false);
    // Id 110 is Go, now disabled.
    EXPECT_FALSE(ApplyToDialog(Parse(R"({"t":"click","w":1,"id":110})"), dialog));
    EXPECT_FALSE(ApplyToDialog(Parse(R"({"t":"sysmenu","w":1,"command":17})"), dialog));
    // The list has rows 0 and 1 only.
    EXPECT_FALSE(ApplyToDialog(Parse(R"({"t":"row","w":1,"id":106,"row":5})"), dialog));
    // Typing is refused on a list view.
    EXPECT_FALSE(ApplyToDialog(Parse(R"({"t":"type","w":1,"id":106,"text":"x"})"), dialog));
    EXPECT_EQ(dialog.commands.size(), before);
    // Escape is Cancel: the dialog ends.
    EXPECT_TRUE(ApplyToDialog(Parse(R"({"t":"key","w":1,"key":"Escape"})"), dialog));
    EXPECT_TRUE(dialog.Ended());
    EXPECT_EQ(dialog.Result(), IDCANCEL);
}

TEST(WebProtocolParse, RefusesMalformedMessages) {
    // MAX_MESSAGE_BYTES of text alone, plus the JSON around it, puts the whole message past the
    // limit.
    const std::string tooLong = R"({"t":"type","w":1,"id":1,"text":")" + std::string(MAX_MESSAGE_BYTES, 'a') + "\"}";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "click"},
        {"truncated", R"({"t":"click","w":1,"id":)"},
        {"an array", R"([{"t":"click"}])"},
        {"a string", R"("click")"},
        {"no type", R"({"w":1,"id":1})"},
        {"type not a string", R"({"t":3,"w":1,"id":1})"},
        {"unknown type", R"({"t":"format","w":1})"},
        {"no window", R"({"t":"click","id":1})"},
        {"window zero", R"({"t":"click","w":0,"id":1})"},
        {"window as text", R"({"t":"click","w":"1","id":1})"},
        {"fractional id", R"({"t":"click","w":1,"id":1.5})"},
        {"negative id", R"({"t":"click","w":1,"id":-1})"},
        {"huge id", R"({"t":"click","w":1,"id":1e300})"},
        {"missing id", R"({"t":"click","w":1})"},
        {"unknown field", R"({"t":"click","w":1,"id":1,"x":0})"},
        {"text not a string", R"({"t":"type","w":1,"id":1,"text":5})"},
        {"control character", "{\"t\":\"type\",\"w\":1,\"id\":1,\"text\":\"a\\nb\"}"},
        {"bad UTF-8", "{\"t\":\"type\",\"w\":1,\"id\":1,\"text\":\"\xC3\x28\"}"},
        {"too long", tooLong},
        {"hour out of range", R"({"t":"time","w":1,"id":1,"h":24,"m":0,"s":0})"},
        {"ip field out of range", R"({"t":"ip","w":1,"id":1,"field":4,"value":1})"},
        {"ip value out of range", R"({"t":"ip","w":1,"id":1,"field":0,"value":256})"},
        {"unknown key", R"({"t":"key","w":1,"key":"Tab"})"},
        {"double not a bool", R"({"t":"row","w":1,"id":1,"row":0,"double":1})"},
        {"row below -1", R"({"t":"row","w":1,"id":1,"row":-2})"},
        {"unknown button", R"({"t":"answer","w":1,"button":3})"},
        {"empty directory", R"({"t":"dir","w":1,"path":""})"},
        {"file answer with both", R"({"t":"pick","w":1,"path":"/a","cancel":true})"},
        {"file answer with neither", R"({"t":"pick","w":1})"},
        {"negative seq", R"({"t":"close","w":1,"seq":-1})"},
        {"nested object", R"({"t":"close","w":{"n":1}})"},
    };
    // Every refusal must also come with a reason in why.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(ParseClientMessage(c.text, why).has_value()) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(WebProtocolParse, AcceptsEachMessageType) {
    // Edge values that must still pass: id 65535, a seq of 2^53 - 1 (the largest integer a JSON
    // double holds exactly), both forms of the file answer, and non-ASCII UTF-8 text.
    const char* good[] = {
        R"({"t":"click","w":1,"id":1})",          R"({"t":"focus","w":2,"id":65535})",
        R"({"t":"close","w":1,"seq":9007199254740991})",
        R"({"t":"minimize","w":1})",              R"({"t":"sysmenu","w":1,"command":61728})",
        R"({"t":"answer","w":1,"button":7})",     R"({"t":"dir","w":1,"path":"/tmp"})",
        R"({"t":"pick","w":1,"cancel":true})",    R"({"t":"pick","w":1,"path":"a.ts"})",
        R"({"t":"filter","w":1,"index":1})",      R"({"t":"type","w":1,"id":1,"text":"采集卡"})",
    };
    for (const char* text : good) {
        std::string why;
        EXPECT_TRUE(ParseClientMessage(text, why).has_value()) << text << ": " << why;
    }
}

TEST(WebProtocolFiles, ListsDirectoriesFirstAndFilters) {
    namespace fs = std::filesystem;
    // The process id keeps concurrent test runs from sharing a directory, which is removed at the
    // end.
    const fs::path dir = fs::temp_directory_path() / ("web_protocol_" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    // Each file holds four bytes, checked through entries[2].size.
    for (const char* name : {"b.ts", "a.TS", "c.txt", ".hidden.ts"}) std::ofstream(dir / name) << "1234";
    std::vector<DirEntry> entries;
    // With "*.ts;*.trp", the directory comes first, then the matching files by name. a.TS matches
    // despite its case, c.txt is left out, and .hidden.ts is not listed although it matches.
    ASSERT_TRUE(ListDirectory(dir.string(), "*.ts;*.trp", entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "sub");
    EXPECT_TRUE(entries[0].directory);
    EXPECT_EQ(entries[1].name, "a.TS");
    EXPECT_EQ(entries[2].name, "b.ts");
    EXPECT_EQ(entries[2].size, 4u);
    ASSERT_TRUE(ListDirectory(dir.string(), "*.*", entries));
    // "*.*" lets c.txt in, giving sub and three files; the dot file is still absent.
    EXPECT_EQ(entries.size(), 4u);
    // A path that does not exist returns false instead of an empty list.
    EXPECT_FALSE(ListDirectory((dir / "missing").string(), "", entries));
    fs::remove_all(dir);
}

TEST(WebProtocolText, AccessibleTextDropsMnemonics) {
    // A single & is dropped, a doubled one stands for a literal &, and a lone & is kept.
    EXPECT_EQ(AccessibleText("E&xit"), "Exit");
    EXPECT_EQ(AccessibleText("R&&D"), "R&D");
    EXPECT_EQ(AccessibleText("&"), "&");
}

}  // namespace
}  // namespace ui::web
