// The web host with WebSocket clients in the same process: a modal run that
// pages operate, a message box answered from one page while another
// watches, and the refusals (token, origin, malformed messages).
#include "platform/ui/web/host.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <memory>

#include "platform/ui/dialog.h"

namespace ui {
namespace {

enum : int { IDC_ASK = 100, IDC_ANSWER = 101, IDC_NAME = 102 };

class AskDialog : public Dialog {
public:
    explicit AskDialog(Host& host)
        : Dialog(host, DialogTemplate{9, "Ask", "MS Shell Dlg", 9, 120, 60, DS_CAPTION | DS_SYSMENU,
                                      {
                                          {IDC_ASK, ControlKind::PushButton, "&Ask", 0, {5, 40, 40, 14}},
                                          {IDC_ANSWER, ControlKind::Static, "", 0, {5, 5, 100, 8}},
                                          {IDC_NAME, ControlKind::Edit, "", 0, {5, 20, 100, 12}},
                                          {IDCANCEL, ControlKind::PushButton, "Exit", 0, {60, 40, 40, 14}},
                                      }}) {}

protected:
    bool OnCommand(int id, Notify code) override {
        if (id != IDC_ASK || code != Notify::Clicked) return false;
        // The run waits here, its loop still serving every page, until one answers.
        const int answer = MessageBox("Really?", MessageButtons::YesNo);
        SetItemText(IDC_ANSWER, answer == IDYES ? "yes" : "no");
        return true;
    }
};

// A page's WebSocket, keeping every message it got.
struct Page {
    Page(const WebHost& host, const std::string& origin, bool withToken) : socket(QString::fromStdString(origin)) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        std::string url = "ws://127.0.0.1:" + std::to_string(host.Port()) + "/ws";
        if (withToken) url += "?token=" + host.Token();
        socket.open(QUrl(QString::fromStdString(url)));
    }
    void Send(const QJsonObject& m) { socket.sendTextMessage(QJsonDocument(m).toJson(QJsonDocument::Compact)); }
    // The last message of a type (for "open": of a kind), or an empty one.
    QJsonObject Last(const QString& type, const QString& kind = {}) const {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if ((*it)["t"] == type && (kind.isEmpty() || (*it)["kind"] == kind)) return *it;
        return {};
    }
    bool Saw(const QString& type, const QString& kind = {}) const { return !Last(type, kind).isEmpty(); }
    // Whether an update set control k's field to value.
    bool Updated(int k, const QString& field, const QJsonValue& value) const {
        for (const QJsonObject& m : messages)
            if (m["t"] == "update")
                for (const QJsonValue& c : m["controls"].toArray())
                    if (c["k"].toInt() == k && c[field] == value) return true;
        return false;
    }
    QWebSocket socket;
    std::vector<QJsonObject> messages;
    bool closed = false;
};

class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        host = WebHost::Create(WebHostOptions{}, error);
        ASSERT_TRUE(host) << error;
        origin = "http://127.0.0.1:" + std::to_string(host->Port());
    }
    std::unique_ptr<WebHost> host;
    std::string origin;
};

TEST_F(WebHostTest, PagesOperateAModalRunAndAnswerItsMessageBox) {
    AskDialog dialog(*host);
    std::unique_ptr<Page> op, watcher;
    host->SetModalHook([&](Dialog&) {
        op = std::make_unique<Page>(*host, origin, true);
        watcher = std::make_unique<Page>(*host, origin, true);
    });
    std::vector<std::string> failures;
    // The script of the two pages, checked each time the loop turns.
    int step = 0;
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!op || !watcher) return;
        const QJsonObject open = op->Last("open", "dialog");
        const int w = open["w"].toInt();
        switch (step) {
        case 0:
            if (open.isEmpty() || !watcher->Saw("open", "dialog")) return;
            op->Send({{"t", "type"}, {"w", w}, {"id", IDC_NAME}, {"text", "采集.ts"}, {"seq", 1}});
            op->Send({{"t", "click"}, {"w", w}, {"id", IDC_ASK}});
            ++step;
            break;
        case 1: {
            // The box shows on both pages; the watcher answers it.
            const QJsonObject box = watcher->Last("open", "message");
            if (box.isEmpty() || !op->Saw("open", "message")) return;
            if (box["text"] != "Really?" || box["owner"].toInt() != w) failures.push_back("the box's text or owner");
            // Input to the blocked dialog underneath is ignored meanwhile.
            op->Send({{"t", "click"}, {"w", w}, {"id", IDCANCEL}});
            watcher->Send({{"t", "answer"}, {"w", box["w"]}, {"button", IDNO}});
            ++step;
            break;
        }
        case 2:
            if (!op->Updated(1, "text", "no") || !watcher->Updated(1, "text", "no")) return;
            if (dialog.Ended()) failures.push_back("a click on the blocked dialog reached it");
            if (!op->Saw("ack") || !op->Updated(2, "text", "采集.ts")) failures.push_back("the typed text or its ack");
            watcher->Send({{"t", "key"}, {"w", w}, {"key", "Escape"}});
            ++step;
            break;
        }
    });
    script.start(5);
    QTimer::singleShot(20000, [&] {
        failures.push_back("timed out at step " + std::to_string(step));
        host->CancelModalRuns();
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(step, 3);
    EXPECT_EQ(dialog.ItemText(IDC_ANSWER), "no");
    EXPECT_EQ(dialog.ItemText(IDC_NAME), "采集.ts");
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(host->RunUntil([&] { return op->Saw("close") && watcher->Saw("close"); }, std::chrono::seconds(10)));
}

TEST_F(WebHostTest, RefusesPagesWithoutTokenOrOriginAndClosesOnMalformedMessages) {
    AskDialog dialog(*host);
    std::unique_ptr<Page> noToken, otherOrigin, bad, good;
    host->SetModalHook([&](Dialog&) {
        noToken = std::make_unique<Page>(*host, origin, false);
        otherOrigin = std::make_unique<Page>(*host, "http://evil.example", true);
        bad = std::make_unique<Page>(*host, origin, true);
        good = std::make_unique<Page>(*host, origin, true);
    });
    bool sent = false;
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!bad || !good) return;
        const int w = bad->Last("open", "dialog")["w"].toInt();
        if (!sent && w && good->Saw("open", "dialog")) {
            // Exit's click with one field too many: refused whole.
            bad->Send({{"t", "click"}, {"w", w}, {"id", IDCANCEL}, {"also", 1}});
            sent = true;
        }
        if (sent && bad->closed && noToken->closed && otherOrigin->closed) {
            good->Send({{"t", "close"}, {"w", w}});
        }
    });
    script.start(5);
    QTimer::singleShot(20000, [&] { host->CancelModalRuns(); });
    // The close box, sent by the good page once the bad one was dropped.
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(bad->closed);
    EXPECT_EQ(bad->socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_TRUE(noToken->closed);
    EXPECT_FALSE(noToken->Saw("hello"));
    EXPECT_TRUE(otherOrigin->closed);
    EXPECT_FALSE(otherOrigin->Saw("hello"));
    EXPECT_FALSE(good->closed);
    EXPECT_TRUE(host->RunUntil([&] { return host->ClientCount() == 1; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ui
