// The web host with WebSocket clients in the same process: a modal run that
// pages operate, a message box answered from one page while another
// watches, and the refusals (token, origin, malformed messages); the host
// under attack (connections without the token, a flooding page), token
// files and the paths a page may use under a root.
#include "platform/ui/web/host.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/ui/dialog.h"
#include "platform/ui/web/token.h"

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
        // Ask uses the typed name, as Record uses its file: the host judges it here.
        if (const std::string name = ItemText(IDC_NAME); !name.empty()) {
            if (const std::string refusal = GetHost().PathRefusal(name); !refusal.empty()) {
                MessageBox("File path or name error!\n" + refusal);
                return true;
            }
        }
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

// A page that completes its WebSocket handshake and from then on neither
// reads nor answers, as a frozen tab or a peer that vanished: a plain socket
// with a small receive buffer, so that what the host sends it piles up on
// the host's side.
struct SilentPage {
    explicit SilentPage(const WebHost& host) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(host.Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Loopback: the connection is made by the kernel, before the host accepts it.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string site = "127.0.0.1:" + std::to_string(host.Port());
        const std::string head = "GET /ws?token=" + host.Token() + " HTTP/1.1\r\nHost: " + site +
                                 "\r\nOrigin: http://" + site +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    ~SilentPage() { ::close(fd); }
    int fd;
};

class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        host = WebHost::Create(WebHostOptions{}, error);
        ASSERT_TRUE(host) << error;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(host->Port()); }
    std::unique_ptr<WebHost> host;
};

TEST_F(WebHostTest, PagesOperateAModalRunAndAnswerItsMessageBox) {
    AskDialog dialog(*host);
    std::unique_ptr<Page> op, watcher;
    host->SetModalHook([&](Dialog&) {
        op = std::make_unique<Page>(*host, origin(), true);
        watcher = std::make_unique<Page>(*host, origin(), true);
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
        noToken = std::make_unique<Page>(*host, origin(), false);
        otherOrigin = std::make_unique<Page>(*host, "http://evil.example", true);
        bad = std::make_unique<Page>(*host, origin(), true);
        good = std::make_unique<Page>(*host, origin(), true);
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
    // Each refusal counted under its reason, for the metrics.
    const WebHostStats stats = host->Stats();
    EXPECT_EQ(stats.pages, 1);
    EXPECT_EQ(stats.refused[static_cast<size_t>(WebRefusal::Token)], 1u);
    EXPECT_EQ(stats.refused[static_cast<size_t>(WebRefusal::Origin)], 1u);
    EXPECT_EQ(stats.refused[static_cast<size_t>(WebRefusal::BadMessage)], 1u);
}

// Over the caps of connections without the token, the quietest gives way
// to the newcomer: the caps hold, the files still open, and the operator's
// page gets in while the idle sockets stay.
TEST_F(WebHostTest, ConnectionsWithoutTheTokenOverTheCapsGiveWayToNewOnes) {
    std::string error;
    WebHostOptions options;
    options.maxPending = 12;
    options.maxPendingPerPeer = 4;
    // Idle from the start: none is given time to begin talking.
    options.pendingGrace = std::chrono::milliseconds(0);
    host.reset();
    host = WebHost::Create(options, error);
    ASSERT_TRUE(host) << error;
    // Six peers open six idle connections each: four per peer stay, and
    // twelve of those in all.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int peer = 2; peer < 8; ++peer)
        for (int i = 0; i < 6; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->setProxy(QNetworkProxy::NoProxy);  // loopback: no system proxy look-up
            s->bind(QHostAddress(QString("127.0.0.%1").arg(peer)));
            s->connectToHost(QHostAddress::LocalHost, host->Port());
            idle.push_back(std::move(s));
        }
    ASSERT_TRUE(host->RunUntil([&] { return host->PendingConnections() + host->RefusedConnections() == 36; },
                               std::chrono::seconds(20)));
    EXPECT_EQ(host->PendingConnections(), 12);
    const WebHostStats stats = host->Stats();
    EXPECT_EQ(stats.pending, 12);
    EXPECT_EQ(stats.refused[static_cast<size_t>(WebRefusal::PendingCap)] +
                  stats.refused[static_cast<size_t>(WebRefusal::PeerCap)],
              24u);
    // Those that gave way are closed without a byte.
    EXPECT_TRUE(host->RunUntil(
        [&] {
            return std::count_if(idle.begin(), idle.end(), [](auto& s) {
                       return s->state() == QAbstractSocket::UnconnectedState;
                   }) == 24;
        },
        std::chrono::seconds(20)));
    for (auto& s : idle) EXPECT_EQ(s->bytesAvailable(), 0);
    // Meanwhile the program's own files open as usual.
    const std::string path = ::testing::TempDir() + "/web_cap_record.ts";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::unlink(path.c_str());
    // The operator's page gets in with the twelve idle ones still there.
    AskDialog dialog(*host);
    std::unique_ptr<Page> page;
    host->SetModalHook([&](Dialog&) { page = std::make_unique<Page>(*host, origin(), true); });
    QTimer::singleShot(0, [&] {
        host->RunUntil([&] { return page && page->Saw("open", "dialog"); }, std::chrono::seconds(20));
        host->CancelModalRuns();
    });
    dialog.DoModal();
    EXPECT_TRUE(page && page->Saw("open", "dialog"));
    EXPECT_LE(host->PendingConnections(), 12);
}

TEST_F(WebHostTest, TooFewDescriptorsBeyondTheReserveIsRefusedAtStart) {
    host.reset();
    WebHostOptions options;
    options.descriptorReserve = 1 << 21;
    std::string error;
    EXPECT_FALSE(WebHost::Create(options, error));
    EXPECT_NE(error.find("too few file descriptors"), std::string::npos) << error;
}

TEST_F(WebHostTest, AFloodingPageIsClosedWhileAnotherPagesInputIsApplied) {
    AskDialog dialog(*host);
    std::unique_ptr<Page> flood, again, op;
    host->SetModalHook([&](Dialog&) {
        flood = std::make_unique<Page>(*host, origin(), true);
        op = std::make_unique<Page>(*host, origin(), true);
    });
    constexpr int FLOOD = 5000;
    // As many as a new page may send at once: more than the flooder's next page has.
    constexpr int BURST = 400;
    int step = 0;
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!flood || !op) return;
        const int w = op->Last("open", "dialog")["w"].toInt();
        const auto type = [w](Page& page, const char* text, int seq) {
            page.Send({{"t", "type"}, {"w", w}, {"id", IDC_NAME}, {"text", text}, {"seq", seq}});
        };
        switch (step) {
        case 0:
            if (!w || !flood->Saw("open", "dialog")) return;
            for (int i = 1; i <= FLOOD; ++i) type(*flood, "x", i);
            type(*op, "operator", 1);
            ++step;
            break;
        case 1:
            // Closed, it connects again at once and sends a new page's burst.
            if (!flood->closed || !op->Saw("ack")) return;
            again = std::make_unique<Page>(*host, origin(), true);
            ++step;
            break;
        case 2:
            if (!again->Saw("open", "dialog")) return;
            for (int i = 1; i <= BURST; ++i) type(*again, "y", i);
            ++step;
            break;
        case 3:
            if (!again->closed) return;
            type(*op, "operator again", 2);
            ++step;
            break;
        case 4:
            if (op->Last("ack")["seq"].toInt() == 2) host->CancelModalRuns();
            break;
        }
    });
    script.start(5);
    QTimer::singleShot(30000, [&] { host->CancelModalRuns(); });
    dialog.DoModal();
    ASSERT_EQ(step, 4);
    EXPECT_TRUE(flood->closed);
    EXPECT_EQ(flood->socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    const auto acks = [](const Page& page) {
        return std::count_if(page.messages.begin(), page.messages.end(),
                             [](const QJsonObject& m) { return m["t"] == "ack"; });
    };
    // What it sent past its allowance was dropped, not queued ahead of the operator.
    EXPECT_LT(acks(*flood), FLOOD / 2);
    // Connecting again did not renew the allowance.
    EXPECT_EQ(again->socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_LT(acks(*again), BURST);
    EXPECT_FALSE(op->closed);
    EXPECT_EQ(dialog.ItemText(IDC_NAME), "operator again");
    EXPECT_EQ(host->Stats().refused[static_cast<size_t>(WebRefusal::Flood)], 2u);
}

// One HTTP request on a connection of its own: the reply's status, 0 when none came.
int StatusOf(WebHost& host, const QByteArray& target, const QByteArray& headers = {}) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    QByteArray reply;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { reply += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n");
    });
    socket.connectToHost(QHostAddress::LocalHost, host.Port());
    host.RunUntil([&] { return reply.contains("\r\n\r\n"); }, std::chrono::seconds(20));
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

// GET /metrics wants the token in the query or as a bearer token (a
// session would do too); a one-time code neither opens it nor is spent on
// it. Each 401 is counted; a host without metrics has no /metrics.
TEST_F(WebHostTest, MetricsNeedTheTokenOrABearerToken) {
    host.reset();
    WebHostOptions options;
    options.metrics = [] { return std::string("tsdeck_test 1\n"); };
    std::string error;
    host = WebHost::Create(options, error);
    ASSERT_TRUE(host) << error;
    const QByteArray token = QByteArray::fromStdString(host->Token());
    const std::string url = host->Url();
    const QByteArray code = QByteArray::fromStdString(url.substr(url.find("code=") + 5));
    const QByteArray page = QByteArray::fromStdString(url.substr(url.find("/tsdeck-"), url.find('?') - url.find("/tsdeck-")));
    struct Case {
        const char* name;
        QByteArray target, headers;
        int status;
    } cases[] = {
        {"nothing", "/metrics", "", 401},
        {"token in the query", "/metrics?token=" + token, "", 200},
        {"bearer", "/metrics", "Authorization: Bearer " + token + "\r\n", 200},
        {"bearer in lower case", "/metrics", "authorization: bearer " + token + "\r\n", 200},
        {"wrong bearer", "/metrics", "Authorization: Bearer " + token + "0\r\n", 401},
        {"bearer cut short", "/metrics", "Authorization: Bearer " + token.left(token.size() - 1) + "\r\n", 401},
        {"basic", "/metrics", "Authorization: Basic " + ("tsdeck:" + token).toBase64() + "\r\n", 401},
        {"one-time code", "/metrics?code=" + code, "", 401},
        {"the code, kept for the page", page + "?code=" + code, "", 303},
    };
    uint64_t refused = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(StatusOf(*host, c.target, c.headers), c.status) << c.name;
        refused += c.status == 401;
    }
    EXPECT_EQ(host->Stats().refused[static_cast<size_t>(WebRefusal::Token)], refused);
    host.reset();
    host = WebHost::Create(WebHostOptions{}, error);
    ASSERT_TRUE(host) << error;
    EXPECT_EQ(StatusOf(*host, "/metrics?token=" + QByteArray::fromStdString(host->Token())), 404);
}

// A page that leaves what it is sent unread is closed once the bound is
// passed, with the reason on stderr; the operator's page, which reads, goes
// on receiving and its input is applied.
TEST_F(WebHostTest, APageThatNeverReadsIsClosedWhileAnotherKeepsWorking) {
    host.reset();
    WebHostOptions options;
    options.maxUnreadBytes = 256 << 10;
    std::string error;
    host = WebHost::Create(options, error);
    ASSERT_TRUE(host) << error;
    AskDialog dialog(*host);
    std::unique_ptr<SilentPage> silent;
    std::unique_ptr<Page> op;
    host->SetModalHook([&](Dialog&) {
        silent = std::make_unique<SilentPage>(*host);
        op = std::make_unique<Page>(*host, origin(), true);
    });
    ::testing::internal::CaptureStderr();
    // A new 64 KiB text for both pages each time the reading page has the
    // last one (so its own unread output stays one text, however slowly this
    // loop turns), until the silent one is closed.
    bool joined = false, sent = false;
    int changes = 0;
    auto text = [](int change) { return QString(64 << 10, QChar('a' + change % 26)); };
    auto opHasLast = [&] {
        for (const QJsonValue& c : op->Last("update")["controls"].toArray())
            if (c["k"].toInt() == 1 && c["text"] == text(changes)) return true;
        return false;
    };
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        const int w = op ? op->Last("open", "dialog")["w"].toInt() : 0;
        if (!w) return;
        joined |= host->ClientCount() == 2;
        if (!joined) return;
        if (host->ClientCount() == 2) {
            if (changes > 0 && !opHasLast()) return;
            if (++changes > 400) host->CancelModalRuns();  // never closed: fails below
            dialog.SetItemText(IDC_ANSWER, std::string(64 << 10, static_cast<char>('a' + changes % 26)));
            return;
        }
        if (!sent) op->Send({{"t", "type"}, {"w", w}, {"id", IDC_NAME}, {"text", "operator"}, {"seq", 1}});
        sent = true;
        if (op->Saw("ack")) host->CancelModalRuns();
    });
    script.start(1);
    QTimer::singleShot(60000, [&] { host->CancelModalRuns(); });
    dialog.DoModal();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(joined);
    EXPECT_EQ(host->ClientCount(), 1);
    EXPECT_NE(said.find("left too much unread"), std::string::npos) << said;
    EXPECT_EQ(host->Stats().refused[static_cast<size_t>(WebRefusal::Unread)], 1u);
    EXPECT_FALSE(op->closed);
    EXPECT_TRUE(op->Saw("ack"));
    EXPECT_EQ(dialog.ItemText(IDC_NAME), "operator");
    // The reading page got every change the silent one missed.
    EXPECT_TRUE(op->Updated(1, "text", text(changes)));
}

// Pages are pinged: one whose peer stopped answering is closed at the next
// ping, with the reason on stderr, while a page that answers stays.
TEST_F(WebHostTest, APageWhosePeerStoppedAnsweringIsClosedAtTheNextPing) {
    host.reset();
    WebHostOptions options;
    options.pingInterval = std::chrono::milliseconds(500);
    std::string error;
    host = WebHost::Create(options, error);
    ASSERT_TRUE(host) << error;
    Page op(*host, origin(), true);
    SilentPage silent(*host);
    ASSERT_TRUE(host->RunUntil([&] { return op.Saw("hello") && host->ClientCount() == 2; }, std::chrono::seconds(20)));
    ::testing::internal::CaptureStderr();
    const bool reaped = host->RunUntil([&] { return host->ClientCount() == 1; }, std::chrono::seconds(30));
    // The page that answers is still there: its own ping comes back.
    bool pong = false;
    QObject::connect(&op.socket, &QWebSocket::pong, [&] { pong = true; });
    op.socket.ping();
    EXPECT_TRUE(host->RunUntil([&] { return pong || op.closed; }, std::chrono::seconds(20)));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reaped);
    EXPECT_NE(said.find("stopped answering"), std::string::npos) << said;
    EXPECT_EQ(host->Stats().refused[static_cast<size_t>(WebRefusal::Unanswered)], 1u);
    EXPECT_TRUE(pong);
    EXPECT_FALSE(op.closed);
    EXPECT_EQ(host->ClientCount(), 1);
}

// Under a root, the action that uses a typed path leading outside (a
// dangling link's target included) is refused with the dialogs' path
// message and its reason; inside, it goes through; Exit acts whatever the
// field holds.
TEST_F(WebHostTest, UnderARootTypedPathsLeadingOutsideAreRefused) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(::testing::TempDir()) / "web_root_typed";
    fs::remove_all(base);
    fs::create_directories(base / "root");
    fs::create_directories(base / "outside");
    fs::create_symlink("/tmp", base / "root" / "out");
    fs::create_symlink(base / "outside" / "esc.ts", base / "root" / "esc.ts");
    const fs::path before = fs::current_path();
    host.reset();
    WebHostOptions options;
    options.root = (base / "root").string();
    std::string error;
    host = WebHost::Create(options, error);
    ASSERT_TRUE(host) << error;
    AskDialog dialog(*host);
    std::unique_ptr<Page> op;
    host->SetModalHook([&](Dialog&) { op = std::make_unique<Page>(*host, origin(), true); });
    const std::string refused = "File path or name error!\nit leads outside " +
                                fs::canonical(base / "root").string() + ", the directory pages may use";
    // Each typed name, then Ask: the box that opens tells which way it went.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../escape.ts", refused},
        {"out/escape.ts", refused},
        {"/etc/escape.ts", refused},
        {"esc.ts", refused},
        {"kept.ts", "Really?"},
        {(base / "root" / "sub.ts").string(), "Really?"},
    };
    std::vector<std::string> boxes;
    size_t sent = 0;
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!op) return;
        const int w = op->Last("open", "dialog")["w"].toInt();
        const QJsonObject box = op->Last("open", "message");
        if (!w) return;
        if (boxes.size() < sent) {
            // Boxes are numbered on from the dialog: the next one is w + 1 + boxes so far.
            if (box.isEmpty() || box["w"].toInt() <= w + static_cast<int>(boxes.size())) return;
            boxes.push_back(box["text"].toString().toStdString());
            op->Send({{"t", "answer"}, {"w", box["w"]}, {"button", box["escape"]}});
            return;
        }
        if (sent == cases.size()) {
            op->Send({{"t", "type"}, {"w", w}, {"id", IDC_NAME}, {"text", "../elsewhere.ts"}});
            op->Send({{"t", "click"}, {"w", w}, {"id", IDCANCEL}});
            script.stop();
            return;
        }
        op->Send({{"t", "type"}, {"w", w}, {"id", IDC_NAME}, {"text", QString::fromStdString(cases[sent].first)}});
        op->Send({{"t", "click"}, {"w", w}, {"id", IDC_ASK}});
        ++sent;
    });
    script.start(5);
    bool cancelled = false;
    QTimer::singleShot(20000, [&] {
        cancelled = true;
        host->CancelModalRuns();
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_FALSE(cancelled) << "Exit did not end the run";
    fs::current_path(before);
    ASSERT_EQ(boxes.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(boxes[i], cases[i].second) << cases[i].first;
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "outside" / "esc.ts")));
    fs::remove_all(base);
}

// Behind a reverse proxy the page's origin is the proxy's: accepted when
// given, a malformed one refused at start.
TEST_F(WebHostTest, OriginsGivenBesidesTheServersOwnAreAccepted) {
    host.reset();
    WebHostOptions options;
    options.origins = {"https://deck.example.org/"};
    std::string error;
    EXPECT_FALSE(WebHost::Create(options, error));
    EXPECT_NE(error.find("--web-origin"), std::string::npos) << error;
    options.origins = {"https://deck.example.org", "https://other.example.org:8443"};
    host = WebHost::Create(options, error);
    ASSERT_TRUE(host) << error;
    Page proxied(*host, "https://deck.example.org", true), other(*host, "https://evil.example.org", true);
    EXPECT_TRUE(host->RunUntil([&] { return proxied.Saw("hello") && other.closed; }, std::chrono::seconds(20)));
    EXPECT_FALSE(other.Saw("hello"));
}

// TLS: a key that is not the certificate's is refused at start; plain HTTP
// to the TLS port gets a hint in plain text instead of an empty reply.
TEST_F(WebHostTest, TlsKeyOfAnotherCertificateIsRefusedAndPlainHttpGetsAHint) {
    host.reset();
    const std::string dir = TSDECK_TLS_FIXTURES;
    WebHostOptions options;
    options.certFile = dir + "/a.crt";
    options.keyFile = dir + "/b.key";
    std::string error;
    EXPECT_FALSE(WebHost::Create(options, error));
    EXPECT_NE(error.find("does not belong to the certificate"), std::string::npos) << error;
    options.keyFile = dir + "/a.key";
    host = WebHost::Create(options, error);
    ASSERT_TRUE(host) << error;
    QTcpSocket plain;
    plain.setProxy(QNetworkProxy::NoProxy);
    QByteArray reply;
    QObject::connect(&plain, &QTcpSocket::readyRead, [&] { reply += plain.readAll(); });
    QObject::connect(&plain, &QTcpSocket::connected, [&] { plain.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
    plain.connectToHost(QHostAddress::LocalHost, host->Port());
    EXPECT_TRUE(host->RunUntil([&] { return plain.state() == QAbstractSocket::UnconnectedState; },
                               std::chrono::seconds(20)));
    reply += plain.readAll();
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 400")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("https://")) << reply.toStdString();
    // A page over TLS still gets in.
    QWebSocket secure;
    secure.setProxy(QNetworkProxy::NoProxy);
    QSslConfiguration trustAll = QSslConfiguration::defaultConfiguration();
    trustAll.setPeerVerifyMode(QSslSocket::VerifyNone);
    secure.setSslConfiguration(trustAll);
    bool hello = false;
    QObject::connect(&secure, &QWebSocket::textMessageReceived, [&](const QString& t) { hello |= t.contains("hello"); });
    QWebSocket* s = &secure;
    QObject::connect(&secure, QOverload<const QList<QSslError>&>::of(&QWebSocket::sslErrors),
                     [s](const QList<QSslError>&) { s->ignoreSslErrors(); });
    QNetworkRequest request(QUrl(QString("wss://127.0.0.1:%1/ws?token=%2").arg(host->Port()).arg(QString::fromStdString(host->Token()))));
    request.setRawHeader("Origin", QString("https://127.0.0.1:%1").arg(host->Port()).toUtf8());
    secure.open(request);
    EXPECT_TRUE(host->RunUntil([&] { return hello; }, std::chrono::seconds(20)));
}

// A token file is used only when it is the user's own and private.
TEST(WebTokenFile, RefusesFilesOfOthersOrOpenToOthers) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "web_token_files";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string good = "0123456789abcdef0123";
    struct Case {
        const char* name;
        const char* content;  // nullptr: no such file
        mode_t mode;
        int kind;  // 0 file, 1 FIFO, 2 symlink to a good file, 3 owned by another user
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"own", "0123456789abcdef0123\n", 0600, 0, nullptr},
        {"missing", nullptr, 0, 0, nullptr},
        {"world-readable", "0123456789abcdef0123\n", 0644, 0, "read or written by others (mode 0644)"},
        {"group-writable", "0123456789abcdef0123\n", 0620, 0, "read or written by others (mode 0620)"},
        {"short", "abc\n", 0600, 0, "at least 16"},
        {"fifo", nullptr, 0600, 1, "not a regular file"},
        {"link", nullptr, 0, 2, "cannot read the token file"},
        {"others", "0123456789abcdef0123\n", 0600, 3, "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        if (c.kind == 3 && ::geteuid() != 0) continue;  // only root can give a file away
        if (c.content) {
            std::ofstream(path) << c.content;
            ::chmod(path.c_str(), c.mode);
        }
        if (c.kind == 1) {
            ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0);
        }
        if (c.kind == 2) fs::create_symlink(dir / "own", path);
        if (c.kind == 3) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        std::string token, error;
        const bool ok = WebTokenFromFile(path, token, error);
        if (!c.refusal) {
            EXPECT_TRUE(ok) << error;
            EXPECT_GE(token.size(), 16u);
            if (!c.content) {
                struct stat st {};
                ASSERT_EQ(::stat(path.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                std::string again, error2;
                EXPECT_TRUE(WebTokenFromFile(path, again, error2)) << error2;
                EXPECT_EQ(again, token);
            } else {
                EXPECT_EQ(token, good);
            }
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
    fs::remove_all(dir);
}

// Under --web-root, paths are judged where they lead, symlinks followed.
TEST(WebRoot, PathsLeadingOutsideTheRootAreRefused) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(::testing::TempDir()) / "web_root_paths";
    fs::remove_all(base);
    fs::create_directories(base / "root" / "sub");
    fs::create_directories(base / "outside");
    fs::create_directories(base / "root2");
    fs::create_symlink(base / "outside", base / "root" / "out");
    fs::create_symlink(base / "root" / "sub", base / "root" / "in");
    // Links whose targets do not exist lead where creating the file would put it.
    fs::create_symlink(base / "outside" / "absent.ts", base / "root" / "dangling.ts");
    fs::create_symlink("dangling.ts", base / "root" / "chain.ts");
    fs::create_symlink("loop.ts", base / "root" / "loop.ts");
    fs::create_symlink("sub/absent.ts", base / "root" / "inward.ts");
    const std::string root = (base / "root").string();
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {root, true},
        {root + "/a.ts", true},
        {root + "/sub/../new.ts", true},
        {root + "/in/a.ts", true},
        {root + "/missing/dir/../a.ts", true},
        {root + "/../outside/a.ts", false},
        {root + "/sub/../../a.ts", false},
        {root + "/missing/../../a.ts", false},
        {root + "/out/a.ts", false},
        {root + "/out", false},
        {root + "/dangling.ts", false},
        {root + "/chain.ts", false},
        {root + "/loop.ts", false},
        {root + "/inward.ts", true},
        {(base / "root2" / "a.ts").string(), false},
        {"/etc/passwd", false},
        {"/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(PathInside(root, c.path), c.inside) << c.path;
    fs::remove_all(base);
}


// What a request may carry: a bearer token, or a session cookie beside
// another scheme's credentials (a reverse proxy's Basic auth); one-time
// codes printed together are spent together and expire.
TEST(WebAccessToken, CodesAreSpentTogetherAndExpireAndOtherSchemesAreIgnored) {
    using Carries = web::AccessToken::Carries;
    web::AccessToken token("0123456789abcdef0123");
    token.SetInstance(8080);
    auto now = std::chrono::steady_clock::time_point{};
    token.SetClock([&now] { return now; });
    const QByteArray cookie = token.SessionCookie(false).split(';').front();
    const QUrl page("http://deck/tsdeck-8080/");
    struct Case {
        const char* name;
        QByteArray cookie, authorization;
        Carries carries;
    } cases[] = {
        {"cookie", cookie, "", Carries::Session},
        {"cookie beside Basic", cookie, "Basic YWRtaW46cHc=", Carries::Session},
        {"cookie beside Digest", cookie, "Digest username=\"admin\"", Carries::Session},
        {"bearer", "", "Bearer 0123456789abcdef0123", Carries::Token},
        {"bearer, any case", "", "bEaReR 0123456789abcdef0123", Carries::Token},
        {"wrong bearer beside the cookie", cookie, "Bearer 0123456789abcdef0124", Carries::Nothing},
        {"Basic alone", "", "Basic YWRtaW46cHc=", Carries::Nothing},
    };
    for (const Case& c : cases) EXPECT_EQ(token.Check(page, c.cookie, c.authorization), c.carries) << c.name;

    auto withCode = [](const std::string& code) { return QUrl(QString::fromStdString("http://deck/tsdeck-8080/?code=" + code)); };
    const std::vector<std::string> start = token.NewCodes(3);
    const std::vector<std::string> usr1 = token.NewCodes(1);
    for (const std::string& c : start) EXPECT_EQ(token.Check(withCode(c), ""), Carries::Code);
    EXPECT_TRUE(token.Redeem(start[1]));
    for (const std::string& c : start) EXPECT_EQ(token.Check(withCode(c), ""), Carries::Nothing) << "spent with its batch";
    EXPECT_FALSE(token.Redeem(start[0]));
    EXPECT_EQ(token.Check(withCode(usr1[0]), ""), Carries::Code) << "another batch stays";
    now += web::AccessToken::CODE_LIFETIME;
    EXPECT_EQ(token.Check(withCode(usr1[0]), ""), Carries::Nothing) << "expired";
    EXPECT_FALSE(token.Redeem(usr1[0]));
    const std::string text = web::RefusalText(withCode(usr1[0]));
    EXPECT_NE(text.find("kill -USR1 " + std::to_string(::getpid())), std::string::npos) << text;
    EXPECT_EQ(text.find("token"), std::string::npos) << text;
}

}  // namespace
}  // namespace ui
