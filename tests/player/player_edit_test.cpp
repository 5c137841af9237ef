// Editing the playlist while it plays: the row indices of the play follow
// their entries, SetRate applies the rate of the row being played, and the
// output carries the files in the order the edited list gives them. The
// play is held at a known block by the play thread's block hook, never by
// sleeping. Also the playlist commands' questions and refusals.
#include <gtest/gtest.h>

#include <map>

#include "app/player/play_thread.h"
#include "card/card_client.h"
#include "tests/player/player_fixture.h"

namespace playertest {
namespace {

// Rows A-D, one block each, fileIds 1-4; E (fileId 5) is the inserted file.
class PlayerEditTest : public PlayerTest {
protected:
    void SetUpList() {
        Boot();
        Open();
        for (int i = 0; i < 5; ++i) {
            const std::string name(1, static_cast<char>('A' + i));
            files_[name] = MakeTs(188, 40, static_cast<uint8_t>(i + 1));
            paths_[name] = WriteFile(name + ".ts", files_[name]);
            names_[paths_[name]] = name;
        }
        for (const char* name : {"A", "B", "C", "D"}) Add(paths_[name]);
    }
    // The list's rows by file name, e.g. "ABCD".
    std::string ListNames() {
        std::string names;
        for (const std::string& path : Column(COL_PATH)) names += names_[path];
        return names;
    }
    std::vector<uint8_t> FilesOf(const std::string& names) {
        std::vector<uint8_t> out;
        for (char c : names) {
            const auto& f = files_[std::string(1, c)];
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    }
    std::map<std::string, std::vector<uint8_t>> files_;
    std::map<std::string, std::string> paths_;
    std::map<std::string, std::string> names_;
};

struct EditCase {
    const char* name;
    int playButton;
    bool insert;             // insert E at `row`, else delete `row`
    int row;
    const char* listAfter;
    int current, start;      // the indices after the edit
    const char* notice;      // the question asked, or ""
    const char* message;     // a message box, or ""
    const char* played;      // the files played, in order, from the first block
};

const EditCase EDIT_CASES[] = {
    {"InsertAt0", P::IDC_NORMAL_PLAY, true, 0, "EABCD", 2, 1, "", "", "ABCD"},
    {"InsertAt1", P::IDC_NORMAL_PLAY, true, 1, "AEBCD", 2, 0, "", "", "ABCD"},
    {"InsertAt2", P::IDC_NORMAL_PLAY, true, 2, "ABECD", 1, 0, "", "", "ABECD"},
    {"DeleteStartRow", P::IDC_NORMAL_PLAY, false, 0, "BCD", 0, 0, "Delete Task '1' ?", "", "ABCD"},
    {"DeleteBelow", P::IDC_NORMAL_PLAY, false, 2, "ABD", 1, 0, "Delete Task '3' ?", "", "ABD"},
    {"DeletePlayingRowRefused", P::IDC_NORMAL_PLAY, false, 1, "ABCD", 1, 0, "", "The file is being played", "ABCD"},
    // Loop Play shows where the start row went: the wrap goes back to it.
    {"LoopDeleteStartRowPassesItOn", P::IDC_LOOP_PLAY, false, 0, "BCD", 0, 0, "Delete Task '1' ?", "", "ABCDB"},
    {"LoopInsertAboveStartRow", P::IDC_LOOP_PLAY, true, 0, "EABCD", 2, 1, "", "", "ABCDA"},
};

class PlayerEditCaseTest : public PlayerEditTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(PlayerEditCaseTest, IndicesFollowTheirEntriesWhileRowBPlays) {
    const EditCase& c = GetParam();
    SetUpList();
    BlockGate& gate = Gate(1);  // A's block passes, B's is held
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
    Play(c.playButton);
    ASSERT_TRUE(WaitArrived(2));
    ASSERT_EQ(ThePlayRequest.currentIndex.load(), 1);

    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, c.row));
    if (c.insert)
        Insert(paths_["E"]);
    else
        ASSERT_TRUE(Op().Click(P::IDC_DELETE));

    EXPECT_EQ(ListNames(), c.listAfter);
    EXPECT_EQ(ThePlayRequest.currentIndex.load(), c.current);
    EXPECT_EQ(ThePlayRequest.startIndex.load(), c.start);
    EXPECT_EQ(D().ListHotItem(P::IDC_LIST), c.current);
    std::vector<std::string> ids;
    for (size_t i = 1; i <= std::string(c.listAfter).size(); ++i) ids.push_back(std::to_string(i));
    EXPECT_EQ(Column(COL_ID), ids);
    EXPECT_EQ(Notices(), std::string(c.notice).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    EXPECT_EQ(MessageTexts(),
              std::string(c.message).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});

    const std::string played = c.played;
    if (c.playButton == P::IDC_NORMAL_PLAY) {
        gate.Open();
        ASSERT_TRUE(WaitEnded());
        const std::vector<uint8_t> expected = FilesOf(played);
        const std::vector<uint8_t> out = WithoutStuffing(CardOutput(0).Bytes());
        ASSERT_GE(out.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        EXPECT_EQ(PlayedBytes.load(), expected.size());
    } else {
        // Through the wrap and one block more, then held again.
        gate.Allow(played.size() - 1);
        ASSERT_TRUE(WaitArrived(played.size() + 1));
        EXPECT_EQ(LoopCount.load(), 1);
        Op().Click(P::IDC_STOP);
        gate.Open();
        ASSERT_TRUE(WaitEnded());
    }
    // Blocks after the edit name rows of the edited list.
    const std::vector<int32_t> rows = gate.Rows();
    ASSERT_GE(rows.size(), played.size());
    std::string seen = "AB";
    const std::string list = ListNames();
    for (size_t i = 2; i < played.size(); ++i) seen += list.at(static_cast<size_t>(rows[i]));
    EXPECT_EQ(seen, played);
}

INSTANTIATE_TEST_SUITE_P(Edits, PlayerEditCaseTest, ::testing::ValuesIn(EDIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerEditTest, SetRateReachesTheCardWithThePlayingRowsRate) {
    Boot();
    Open();
    const auto a = MakeTs(188, 400, 1);
    const auto b = MakeTs(188, 6000, 2);  // two blocks
    const auto c = MakeTs(188, 400, 3);
    for (const auto& [name, bytes] : {std::pair{"a.ts", a}, {"b.ts", b}, {"c.ts", c}}) Add(WriteFile(name, bytes));
    BlockGate& gate = Gate(1);
    Card(0).RecordPortWrites(true);
    ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, 0));
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitArrived(2));  // B's first block held
    // B's rate waits for B's first byte to leave the card.
    EXPECT_EQ(RateWrites(Card(0)), (std::vector<uint32_t>{15040 * 1000 / 8}));

    // B gets 30 Mbit/s, then C 40: the play applies the text of B, the row it plays.
    for (const auto& [row, text] : {std::pair{1, "30.000"}, {2, "40.000"}}) {
        ASSERT_TRUE(Op().ClickRow(P::IDC_LIST, row));
        ASSERT_TRUE(Op().Type(P::IDC_BITRATE, text));
        ASSERT_TRUE(Op().Click(P::IDC_SET_RATE));
    }
    EXPECT_EQ(Column(COL_RATE), (std::vector<std::string>{"15.040", "30.000", "40.000"}));
    gate.Open();
    ASSERT_TRUE(WaitEnded());
    // B's 30 Mbit/s replaced its 15.040 before B's first byte left, and C's
    // own rate followed once C's first byte left.
    EXPECT_EQ(RateWrites(Card(0)), (std::vector<uint32_t>{30'000 * 1000 / 8, 40'000 * 1000 / 8}));
    const std::vector<uint8_t> out = WithoutStuffing(CardOutput(0).Bytes());
    EXPECT_EQ(FileRuns(out), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(PlayerEditTest, ClearAsksAndIsRefusedWhilePlaying) {
    SetUpList();
    BlockGate& gate = Gate(0);
    Play(P::IDC_NORMAL_PLAY);
    ASSERT_TRUE(WaitArrived(1));
    ASSERT_TRUE(Op().Click(P::IDC_CLEAR));
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Please stop playing first!"}));
    EXPECT_EQ(D().ListRowCount(P::IDC_LIST), 4);
    ASSERT_TRUE(Op().Click(P::IDC_STOP));
    gate.Open();
    ASSERT_TRUE(WaitEnded());

    AnswerConfirm(ui::IDCANCEL);
    ASSERT_TRUE(Op().Click(P::IDC_CLEAR));
    EXPECT_EQ(D().ListRowCount(P::IDC_LIST), 4);
    ASSERT_TRUE(Op().Click(P::IDC_CLEAR));
    EXPECT_EQ(D().ListRowCount(P::IDC_LIST), 0);
    EXPECT_EQ(Notices(), (std::vector<std::string>{"Are you sure to clear all task?", "Are you sure to clear all task?"}));
    Host().ClearMessages();
    Play(P::IDC_NORMAL_PLAY);
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"No TS file"}));
    EXPECT_FALSE(D().PlayThreadRunning());
}

// What Add and Insert say about files they cannot measure or open.
// A notice or a box about a file has the dialog's own text, then a line
// with the path and the reason (reason "": the text alone).
struct AddCase {
    const char* name;
    bool insert;
    enum { Empty, NoPcr, NotTs, Missing, LongPath } file;
    const char* notice;   // the process-wide notice, or ""
    const char* message;  // a message box, or ""
    const char* reason;
    bool added;
};

const AddCase ADD_CASES[] = {
    {"AddEmpty", false, AddCase::Empty, "Calculate PCR ERROR -2!", "", "empty file", true},
    {"InsertEmpty", true, AddCase::Empty, "Calculate PCR ERROR 02!", "", "empty file", true},
    {"AddNoPcr", false, AddCase::NoPcr, "Calculate PCR ERROR : not find pcr flag!", "", "no PCR in the file", true},
    {"InsertNoPcr", true, AddCase::NoPcr, "Calculate PCR ERROR : not find pcr flag!", "", "no PCR in the file", true},
    {"AddNotTs", false, AddCase::NotTs, "Calculate PCR ERROR -3!", "",
     "no transport stream packets in the first 3000 bytes", true},
    {"AddMissing", false, AddCase::Missing, "", "", "", false},
    {"InsertMissing", true, AddCase::Missing, "", "Open file failed", "No such file or directory", false},
    {"AddLongPath", false, AddCase::LongPath, "", "File path too long!", "", false},
    {"InsertLongPath", true, AddCase::LongPath, "", "File path too long!", "", false},
};

class PlayerAddCaseTest : public PlayerTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(PlayerAddCaseTest, SaysWhatIsWrongWithTheFile) {
    const AddCase& c = GetParam();
    Boot();
    Open();
    std::string path;
    switch (c.file) {
    case AddCase::Empty: path = WriteFile("empty.ts", {}); break;
    case AddCase::NoPcr: {
        std::vector<uint8_t> bytes = MakeTs(188, 100, 1, 15040, 1'000'000);
        bytes[3] = 0x10;  // the one PCR's adaptation field is gone
        path = WriteFile("nopcr.ts", bytes);
        break;
    }
    case AddCase::NotTs: path = WriteFile("text.ts", std::vector<uint8_t>(3000, 'x')); break;
    case AddCase::Missing: path = Path("missing.ts"); break;
    case AddCase::LongPath: path = WriteFile(std::string(256 - Path("").size(), 'x'), MakeTs(188, 100, 1)); break;
    }
    if (c.file == AddCase::LongPath) {
        ASSERT_EQ(path.size(), 256u);
    }
    if (c.insert)
        Insert(path);
    else
        Add(path);
    auto said = [&](const std::string& text) {
        if (text.empty()) return std::vector<std::string>{};
        return std::vector<std::string>{*c.reason ? text + "\n" + path + ": " + c.reason : text};
    };
    EXPECT_EQ(Notices(), said(c.notice));
    EXPECT_EQ(MessageTexts(), said(c.message));
    ASSERT_EQ(D().ListRowCount(P::IDC_LIST), c.added ? 1 : 0);
    if (c.added) {
        const std::vector<std::string> row = RowTexts(0);
        EXPECT_EQ(row[COL_RATE], "0.000");
        EXPECT_EQ(row[COL_PLAY_TIME], "00:00:00");
        EXPECT_EQ(D().ItemText(P::IDC_BITRATE), "0.000");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PlayerAddCaseTest, ::testing::ValuesIn(ADD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playertest
