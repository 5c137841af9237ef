#include "platform/ui/web/host.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "platform/ui/dialog.h"
#include "platform/ui/web/page.h"
#include "platform/ui/web/protocol.h"
#include "platform/user/clock.h"

namespace ui {

namespace {

using web::ClientMessage;
using web::ClientType;

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

constexpr const char* COOKIE_NAME = "tsdeck_token";
constexpr int MAX_CLIENTS = 32;
constexpr qsizetype MAX_HEAD_BYTES = 8192;
constexpr int HEAD_TIMEOUT_MS = 10000;
constexpr const char* DEADLINE_NAME = "tsdeck-head-deadline";

// Compares without an early exit, so the time taken tells nothing about the token.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token a request carries: in its query, else in the page's cookie.
std::string RequestToken(const QUrl& url, const QByteArray& cookieHeader) {
    QUrlQuery query(url);
    if (query.hasQueryItem("token")) return S(query.queryItemValue("token", QUrl::FullyDecoded));
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray kv = part.trimmed();
        const qsizetype eq = kv.indexOf('=');
        if (eq > 0 && kv.left(eq) == COOKIE_NAME) return kv.mid(eq + 1).toStdString();
    }
    return {};
}

// The head of an HTTP request, as far as the gate needs it.
struct RequestHead {
    QByteArray method, target;
    std::map<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray Header(const char* name) const {
        auto it = headers.find(name);
        return it == headers.end() ? QByteArray() : it->second;
    }
};

bool ParseHead(const QByteArray& head, RequestHead& out) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return false;
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return false;
    out.method = first[0];
    out.target = first[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) break;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return false;
        out.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    return true;
}

QByteArray Refusal(int status, const char* reason, const char* text) {
    const QByteArray body = QByteArray(text) + "\n";
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Reads the head of each new connection before anyone else sees it: requests
// without the token are refused here, WebSocket upgrades that pass go to the
// host's WebSocket server, everything else to the HTTP server.
class WebGate final : public QTcpServer {
public:
    explicit WebGate(WebHost::Impl& impl) : impl_(impl) {}
    QSslConfiguration* tls = nullptr;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void Inspect(QTcpSocket* socket);
    WebHost::Impl& impl_;
};

struct WebHost::Impl {
    WebHost* self = nullptr;
    int argc = 1;
    char arg0[8] = "tsdeck";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<QCoreApplication> app;
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> waker;
    std::vector<std::unique_ptr<QSocketNotifier>> watches;
    std::unique_ptr<QTimer> timer, flushTimer, workTimer;
    std::unique_ptr<QHttpServer> http;
    WebGate* gate = nullptr;  // owned by http
    std::unique_ptr<QWebSocketServer> sockets;
    std::unique_ptr<QSslConfiguration> tls;
    std::string token, url, address;
    uint16_t port = 0;
    uint64_t bytesSent = 0;

    struct Client {
        uint64_t number;
        std::unique_ptr<QWebSocket> socket;
    };
    std::vector<Client> clients;
    uint64_t nextClient = 1;

    // One open window: a dialog's modal run, a message box or a file dialog.
    struct Window {
        int number = 0;
        int owner = 0;  // the window it is modal to (0: none)
        enum class Kind { Dialog, Message, File } kind = Kind::Dialog;
        Dialog* dialog = nullptr;
        std::unique_ptr<web::DialogMirror> mirror;
        QEventLoop* loop = nullptr;
        QJsonObject open;  // message and file windows: what a page shows
        // Message box.
        MessageButtons buttons = MessageButtons::Ok;
        int escape = IDOK;
        std::optional<int> answer;
        // File dialog.
        FileDialogRequest request;
        std::string directory, error;
        int filter = 0;
        bool answered = false;
        std::optional<std::string> path;
    };
    std::vector<std::unique_ptr<Window>> windows;  // innermost last
    int nextWindow = 1;

    // Validated messages wait here until the loop is free of any socket's
    // handler: applying one may run a nested modal loop.
    std::deque<std::pair<uint64_t, ClientMessage>> work;

    Window* Find(int number) {
        for (auto& w : windows)
            if (w->number == number) return w.get();
        return nullptr;
    }
    Window* WindowOf(const Dialog* d) {
        for (auto& w : windows)
            if (w->dialog == d) return w.get();
        return nullptr;
    }
    int OwnerNumber(const Dialog* owner) {
        if (Window* w = WindowOf(owner)) return w->number;
        return windows.empty() ? 0 : windows.back()->number;
    }

    void SendTo(QWebSocket& socket, const QJsonObject& message) {
        const QString text = Q(web::ToText(message));
        bytesSent += static_cast<uint64_t>(text.size());
        socket.sendTextMessage(text);
    }
    void Broadcast(const QJsonObject& message) {
        const QString text = Q(web::ToText(message));
        for (Client& c : clients) {
            bytesSent += static_cast<uint64_t>(text.size());
            c.socket->sendTextMessage(text);
        }
    }

    // Sends every dialog's changes to every page.
    void Flush() {
        if (flushTimer) flushTimer->stop();
        for (auto& w : windows)
            if (w->mirror)
                if (std::optional<QJsonObject> diff = w->mirror->Diff()) Broadcast(*diff);
    }
    void ScheduleFlush() {
        if (flushTimer && !flushTimer->isActive()) flushTimer->start(0);
    }

    void Greet(QWebSocket& socket) {
        // Everyone else first hears what changed, so that the snapshots
        // below start where the others are.
        Flush();
        SendTo(socket, QJsonObject{{"t", "hello"}, {"program", Q(self->ProgramName())}});
        for (auto& w : windows) {
            if (w->mirror) SendTo(socket, w->mirror->Snapshot());
            else if (!w->open.isEmpty()) SendTo(socket, w->open);
        }
    }

    void Accept(std::unique_ptr<QWebSocket> socket);
    void Drop(uint64_t number, QWebSocketProtocol::CloseCode code, const QString& reason);
    void Received(uint64_t number, const QString& text);
    void Work();
    void Apply(uint64_t from, const ClientMessage& m);
    void ApplyFile(Window& w, const ClientMessage& m);
    void ListFiles(Window& w);

    bool TokenOk(const std::string& given) const { return SameSecret(given, token); }
    QHttpServerResponse Page(const QHttpServerRequest& request, const char* resource, const char* type);
};

// ---- The gate.

void WebGate::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket;
    if (tls) {
        auto* s = new QSslSocket(this);
        s->setSslConfiguration(*tls);
        socket = s;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (tls) static_cast<QSslSocket*>(socket)->startServerEncryption();
    // A client that never finishes its head is not kept waiting for.
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(DEADLINE_NAME);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    deadline->start(HEAD_TIMEOUT_MS);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Inspect(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void WebGate::Inspect(QTcpSocket* socket) {
    const QByteArray peeked = socket->peek(MAX_HEAD_BYTES + 1);
    const qsizetype end = peeked.indexOf("\r\n\r\n");
    auto refuse = [socket](int status, const char* reason, const char* text) {
        socket->disconnect();
        socket->write(Refusal(status, reason, text));
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
    };
    if (end < 0) {
        if (peeked.size() > MAX_HEAD_BYTES) refuse(431, "Request Header Fields Too Large", "tsdeck: request too large");
        return;
    }
    RequestHead head;
    if (!ParseHead(peeked.left(end), head)) {
        refuse(400, "Bad Request", "tsdeck: bad request");
        return;
    }
    const QUrl url(QString::fromLatin1(head.target));
    if (!impl_.TokenOk(RequestToken(url, head.Header("cookie")))) {
        refuse(401, "Unauthorized", "tsdeck: this needs the access token that tsdeck printed at start");
        return;
    }
    delete socket->findChild<QTimer*>(DEADLINE_NAME, Qt::FindDirectChildrenOnly);
    socket->disconnect(this);
    socket->disconnect(socket);
    const bool upgrade = head.Header("upgrade").toLower() == "websocket";
    if (upgrade) {
        // Only the page served here may open the socket: a page of another
        // site in the same browser may know the address, never its origin.
        const QByteArray scheme = tls ? "https://" : "http://";
        const QByteArray host = head.Header("host");
        if (host.isEmpty() || head.Header("origin") != scheme + host) {
            refuse(403, "Forbidden", "tsdeck: the WebSocket must come from tsdeck's own page");
            return;
        }
        if (static_cast<int>(impl_.clients.size()) >= MAX_CLIENTS) {
            refuse(503, "Service Unavailable", "tsdeck: too many pages connected");
            return;
        }
        impl_.sockets->handleConnection(socket);
    } else {
        addPendingConnection(socket);
        emit newConnection();
    }
    // The head is still unread: let its new owner find it, outside this handler.
    QTimer::singleShot(0, socket, [socket] { emit socket->readyRead(); });
}

// ---- Pages.

void WebHost::Impl::Accept(std::unique_ptr<QWebSocket> socket) {
    socket->setMaxAllowedIncomingMessageSize(web::MAX_MESSAGE_BYTES);
    socket->setMaxAllowedIncomingFrameSize(web::MAX_MESSAGE_BYTES);
    const uint64_t number = nextClient++;
    QWebSocket* s = socket.get();
    QObject::connect(s, &QWebSocket::textMessageReceived, s,
                     [this, number](const QString& text) { Received(number, text); });
    QObject::connect(s, &QWebSocket::binaryMessageReceived, s, [this, number](const QByteArray&) {
        Drop(number, QWebSocketProtocol::CloseCodeDatatypeNotSupported, "text messages only");
    });
    QObject::connect(s, &QWebSocket::disconnected, s, [this, number] {
        // Later: the socket is still in its own signal.
        QTimer::singleShot(0, app.get(), [this, number] {
            std::erase_if(clients, [number](const Client& c) { return c.number == number; });
        });
    });
    Greet(*s);
    clients.push_back({number, std::move(socket)});
}

void WebHost::Impl::Drop(uint64_t number, QWebSocketProtocol::CloseCode code, const QString& reason) {
    for (Client& c : clients)
        if (c.number == number) c.socket->close(code, reason);
}

void WebHost::Impl::Received(uint64_t number, const QString& text) {
    std::string why;
    std::optional<ClientMessage> m = web::ParseClientMessage(S(text), why);
    if (!m) {
        std::fprintf(stderr, "tsdeck: web: a page sent a bad message (%s); its connection is closed\n", why.c_str());
        Drop(number, QWebSocketProtocol::CloseCodePolicyViolated, Q(why));
        return;
    }
    work.emplace_back(number, std::move(*m));
    if (!workTimer->isActive()) workTimer->start(0);
}

void WebHost::Impl::Work() {
    // One at a time: a message may run a modal loop, in which the next ones
    // (the answer to the box it opened) are applied.
    while (!work.empty()) {
        auto [from, message] = std::move(work.front());
        work.pop_front();
        Apply(from, message);
    }
}

void WebHost::Impl::Apply(uint64_t from, const ClientMessage& m) {
    // Only the innermost window takes input, as a modal run blocks its owners.
    Window* w = windows.empty() ? nullptr : windows.back().get();
    if (w && w->number == m.window) {
        switch (w->kind) {
        case Window::Kind::Dialog:
            if (web::IsDialogMessage(m.type) && w->mirror) web::ApplyToDialog(m, *w->dialog);
            break;
        case Window::Kind::Message: {
            int answer = 0;
            if (m.type == ClientType::Answer) {
                const bool offered = w->buttons == MessageButtons::Ok         ? m.button == IDOK
                                     : w->buttons == MessageButtons::OkCancel ? (m.button == IDOK || m.button == IDCANCEL)
                                                                              : (m.button == IDYES || m.button == IDNO);
                if (offered) answer = m.button;
            } else if (m.type == ClientType::Close || (m.type == ClientType::Key && !m.enter)) {
                answer = w->escape;
            } else if (m.type == ClientType::Key && m.enter) {
                answer = w->buttons == MessageButtons::YesNo ? IDYES : IDOK;
            }
            if (answer && !w->answer) {
                w->answer = answer;
                if (w->loop) w->loop->quit();
            }
            break;
        }
        case Window::Kind::File:
            ApplyFile(*w, m);
            break;
        }
    }
    Flush();
    if (m.seq) {
        for (Client& c : clients)
            if (c.number == from) SendTo(*c.socket, web::AckMessage(*m.seq));
    }
}

void WebHost::Impl::ListFiles(Window& w) {
    const auto filters = ParseFileFilter(w.request.filter);
    const std::string patterns =
        w.filter >= 0 && w.filter < static_cast<int>(filters.size()) ? filters[w.filter].pattern : std::string();
    std::vector<web::DirEntry> entries;
    if (!web::ListDirectory(w.directory, patterns, entries) && w.error.empty())
        w.error = "Cannot read the directory " + w.directory;
    w.open = web::FileDialogSnapshot(w.number, w.owner, w.request, w.directory, w.filter, entries, w.error);
    Broadcast(w.open);
}

void WebHost::Impl::ApplyFile(Window& w, const ClientMessage& m) {
    namespace fs = std::filesystem;
    auto resolve = [&w](const std::string& path) {
        fs::path p(path);
        if (p.is_relative()) p = fs::path(w.directory) / p;
        return p.lexically_normal();
    };
    auto answer = [&w](std::optional<std::string> path) {
        if (w.answered) return;
        w.answered = true;
        w.path = std::move(path);
        if (w.loop) w.loop->quit();
    };
    w.error.clear();
    std::error_code ec;
    switch (m.type) {
    case ClientType::Directory: {
        const fs::path p = resolve(m.text);
        if (fs::is_directory(p, ec)) {
            std::string dir = p.string();
            if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            w.directory = dir;
        } else {
            w.error = "Not a directory: " + p.string();
        }
        ListFiles(w);
        break;
    }
    case ClientType::Filter:
        w.filter = m.index;
        ListFiles(w);
        break;
    case ClientType::FilePick: {
        if (m.cancel) {
            answer(std::nullopt);
            break;
        }
        const fs::path p = resolve(m.text);
        if (fs::is_directory(p, ec)) {
            w.directory = p.string();
            ListFiles(w);
        } else if (!w.request.save && !fs::exists(p, ec)) {
            w.error = "File not found: " + p.string();
            ListFiles(w);
        } else if (p.filename().empty()) {
            w.error = "No file name";
            ListFiles(w);
        } else {
            answer(p.string());
        }
        break;
    }
    case ClientType::Close:
        answer(std::nullopt);
        break;
    case ClientType::Key:
        if (!m.enter) answer(std::nullopt);
        break;
    default:
        break;
    }
}

QHttpServerResponse WebHost::Impl::Page(const QHttpServerRequest& request, const char* resource, const char* type) {
    // The gate let this connection in; later requests on it are checked again.
    if (!TokenOk(RequestToken(request.url(), request.value("cookie")))) {
        return QHttpServerResponse("text/plain", "tsdeck: this needs the access token that tsdeck printed at start\n",
                                   QHttpServerResponse::StatusCode::Unauthorized);
    }
    const std::optional<std::string_view> body = web::WebPageFile(resource);
    if (!body) return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
    QHttpServerResponse response(QByteArray(type), QByteArray(body->data(), static_cast<qsizetype>(body->size())));
    response.addHeader("Cache-Control", "no-store");
    response.addHeader("X-Content-Type-Options", "nosniff");
    response.addHeader("X-Frame-Options", "DENY");
    response.addHeader("Referrer-Policy", "no-referrer");
    response.addHeader("Content-Security-Policy",
                       "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    // The page's own requests (style, script, socket) carry the token as a
    // cookie, so it need not appear in any other URL.
    response.addHeader("Set-Cookie", QByteArray(COOKIE_NAME) + "=" + QByteArray::fromStdString(token) +
                                         "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : ""));
    return response;
}

// ---- The host.

std::string NewWebToken() {
    std::random_device random;
    std::string token;
    static const char* HEX = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += HEX[random() & 15];
    return token;
}

WebHost::WebHost() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

std::unique_ptr<WebHost> WebHost::Create(const WebHostOptions& options, std::string& error) {
    if (QCoreApplication::instance()) {
        error = "a Qt application exists already in this process";
        return nullptr;
    }
    if (options.certFile.empty() != options.keyFile.empty()) {
        error = "TLS needs both --web-cert and --web-key";
        return nullptr;
    }
    const QHostAddress address(Q(options.address));
    if (address.isNull()) {
        error = "not an IP address to listen on: " + options.address;
        return nullptr;
    }
    std::unique_ptr<WebHost> host(new WebHost());
    Impl& impl = *host->impl_;
    impl.token = options.token.empty() ? NewWebToken() : options.token;
    impl.address = options.address;
    impl.app = std::make_unique<QCoreApplication>(impl.argc, impl.argv);

    if (!options.certFile.empty()) {
        QFile certFile(Q(options.certFile)), keyFile(Q(options.keyFile));
        if (!certFile.open(QIODevice::ReadOnly)) {
            error = "cannot read the certificate " + options.certFile;
            return nullptr;
        }
        if (!keyFile.open(QIODevice::ReadOnly)) {
            error = "cannot read the key " + options.keyFile;
            return nullptr;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
        const QByteArray pem = keyFile.readAll();
        QSslKey chosen(pem, QSsl::Rsa, QSsl::Pem);
        if (chosen.isNull()) chosen = QSslKey(pem, QSsl::Ec, QSsl::Pem);
        if (chain.isEmpty() || chosen.isNull()) {
            error = chain.isEmpty() ? "no PEM certificate in " + options.certFile
                                    : "no PEM RSA or EC private key (unencrypted) in " + options.keyFile;
            return nullptr;
        }
        if (!QSslSocket::supportsSsl()) {
            error = "TLS is not available: Qt found no TLS back-end";
            return nullptr;
        }
        impl.tls = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
        impl.tls->setLocalCertificateChain(chain);
        impl.tls->setPrivateKey(chosen);
        impl.tls->setPeerVerifyMode(QSslSocket::VerifyNone);
    }

    impl.sockets = std::make_unique<QWebSocketServer>(QStringLiteral("tsdeck"), QWebSocketServer::NonSecureMode);
    QObject::connect(impl.sockets.get(), &QWebSocketServer::newConnection, impl.sockets.get(), [&impl] {
        while (QWebSocket* s = impl.sockets->nextPendingConnection()) impl.Accept(std::unique_ptr<QWebSocket>(s));
    });

    impl.http = std::make_unique<QHttpServer>();
    impl.http->route("/", [&impl](const QHttpServerRequest& r) { return impl.Page(r, "index.html", "text/html; charset=utf-8"); });
    impl.http->route("/web.css", [&impl](const QHttpServerRequest& r) { return impl.Page(r, "web.css", "text/css; charset=utf-8"); });
    impl.http->route("/web.js", [&impl](const QHttpServerRequest& r) {
        return impl.Page(r, "web.js", "text/javascript; charset=utf-8");
    });
    auto* gate = new WebGate(impl);
    if (impl.tls) gate->tls = impl.tls.get();
    if (!gate->listen(address, options.port)) {
        error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
                S(gate->errorString());
        delete gate;
        return nullptr;
    }
    impl.gate = gate;
    impl.http->bind(gate);
    impl.port = gate->serverPort();
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    impl.url = std::string(impl.tls ? "https://" : "http://") + (v6 ? "[" + options.address + "]" : options.address) +
               ":" + std::to_string(impl.port) + "/?token=" + impl.token;

    impl.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl.wakeFd < 0) {
        error = "cannot create the UI thread's wake-up descriptor";
        return nullptr;
    }
    impl.waker = std::make_unique<QSocketNotifier>(impl.wakeFd, QSocketNotifier::Read);
    WebHost* self = host.get();
    QObject::connect(impl.waker.get(), &QSocketNotifier::activated, [self] {
        uint64_t count;
        while (::read(self->impl_->wakeFd, &count, sizeof count) == sizeof count) {
        }
        self->RunPosted();
        self->Sends()->ServeAll();
    });
    impl.timer = std::make_unique<QTimer>();
    impl.timer->setSingleShot(true);
    QObject::connect(impl.timer.get(), &QTimer::timeout, [self] {
        self->FireDueTimers(true);
        self->TimersChanged();
    });
    impl.flushTimer = std::make_unique<QTimer>();
    impl.flushTimer->setSingleShot(true);
    QObject::connect(impl.flushTimer.get(), &QTimer::timeout, [&impl] { impl.Flush(); });
    impl.workTimer = std::make_unique<QTimer>();
    impl.workTimer->setSingleShot(true);
    QObject::connect(impl.workTimer.get(), &QTimer::timeout, [&impl] { impl.Work(); });
    host->Sends()->BindToCurrentThread();
    host->Sends()->SetWake([self] { self->Wake(); });
    return host;
}

WebHost::~WebHost() {
    Sends()->SetWake(nullptr);
    CloseSends();
    impl_->Broadcast(QJsonObject{{"t", "bye"}});
    for (auto& c : impl_->clients) {
        c.socket->disconnect();
        c.socket->close(QWebSocketProtocol::CloseCodeGoingAway, "tsdeck has ended");
        c.socket->flush();
    }
    impl_->clients.clear();
    impl_->watches.clear();
    impl_->timer.reset();
    impl_->flushTimer.reset();
    impl_->workTimer.reset();
    impl_->waker.reset();
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
    impl_->wakeFd = -1;
    impl_->http.reset();
    impl_->sockets.reset();
    QThreadPool::globalInstance()->waitForDone(10000);
    impl_->app.reset();
}

std::string WebHost::Url() const { return impl_->url; }
const std::string& WebHost::Token() const { return impl_->token; }
uint16_t WebHost::Port() const { return impl_->port; }
int WebHost::ClientCount() const { return static_cast<int>(impl_->clients.size()); }
uint64_t WebHost::BytesSent() const { return impl_->bytesSent; }

void WebHost::Wake() {
    if (impl_->wakeFd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
}

bool WebHost::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

int WebHost::RunModal(Dialog& dialog) {
    Impl& impl = *impl_;
    auto window = std::make_unique<Impl::Window>();
    Impl::Window* w = window.get();
    w->number = impl.nextWindow++;
    w->dialog = &dialog;
    impl.windows.push_back(std::move(window));
    dialog.Create();
    w->mirror = std::make_unique<web::DialogMirror>(w->number, dialog);
    // Pages that were told about other windows hear their changes first.
    impl.Flush();
    impl.Broadcast(w->mirror->Snapshot());
    RunModalHook(dialog);
    if (!dialog.Ended()) {
        QEventLoop loop;
        w->loop = &loop;
        loop.exec();
        w->loop = nullptr;
    }
    const int result = dialog.Result();
    impl.Flush();
    dialog.Destroy();
    const int number = w->number;
    std::erase_if(impl.windows, [w](const auto& x) { return x.get() == w; });
    impl.Broadcast(web::CloseMessage(number));
    return result;
}

void WebHost::DialogEnded(Dialog& dialog) {
    if (Impl::Window* w = impl_->WindowOf(&dialog))
        if (w->loop) w->loop->quit();
}

void WebHost::WindowChanged(Dialog&) { impl_->ScheduleFlush(); }

void WebHost::ControlChanged(Dialog&, int) { impl_->ScheduleFlush(); }

void WebHost::TimersChanged() {
    if (!impl_->timer) return;
    std::optional<uint64_t> due = Timers().NextDue();
    if (!due) {
        impl_->timer->stop();
        return;
    }
    const uint64_t now = platform::TickMs();
    // At most a second, so that a clock moved by a test is noticed too.
    const uint64_t wait = *due > now ? std::min<uint64_t>(*due - now, 1000) : 0;
    impl_->timer->start(static_cast<int>(wait));
}

int WebHost::ShowMessageBox(Dialog* owner, const std::string& caption, const std::string& text,
                            MessageButtons buttons) {
    Impl& impl = *impl_;
    auto window = std::make_unique<Impl::Window>();
    Impl::Window* w = window.get();
    w->number = impl.nextWindow++;
    w->kind = Impl::Window::Kind::Message;
    w->buttons = buttons;
    w->open = web::MessageBoxSnapshot(w->number, impl.OwnerNumber(owner), caption, text, buttons);
    w->escape = w->open.value("escape").toInt();
    impl.windows.push_back(std::move(window));
    impl.Flush();
    impl.Broadcast(w->open);
    // Like a modal box on screen: the program waits here, its timers and
    // workers' sends still served, until a page answers.
    QEventLoop loop;
    w->loop = &loop;
    while (!w->answer) loop.exec();
    const int answer = *w->answer;
    const int number = w->number;
    std::erase_if(impl.windows, [w](const auto& x) { return x.get() == w; });
    impl.Broadcast(web::CloseMessage(number));
    return answer;
}

std::optional<std::string> WebHost::AskFileName(Dialog* owner, const FileDialogRequest& request) {
    namespace fs = std::filesystem;
    Impl& impl = *impl_;
    auto window = std::make_unique<Impl::Window>();
    Impl::Window* w = window.get();
    w->number = impl.nextWindow++;
    w->kind = Impl::Window::Kind::File;
    w->request = request;
    std::error_code ec;
    fs::path start = fs::current_path(ec);
    const fs::path initial(request.initialName);
    if (initial.has_parent_path() && fs::is_directory(initial.parent_path(), ec)) {
        start = fs::absolute(initial.parent_path(), ec);
        w->request.initialName = initial.filename().string();
    }
    w->directory = start.lexically_normal().string();
    if (w->directory.size() > 1 && w->directory.back() == '/') w->directory.pop_back();
    w->owner = impl.OwnerNumber(owner);
    impl.windows.push_back(std::move(window));
    impl.Flush();
    impl.ListFiles(*w);
    QEventLoop loop;
    w->loop = &loop;
    while (!w->answered) loop.exec();
    std::optional<std::string> path = w->path;
    const int number = w->number;
    std::erase_if(impl.windows, [w](const auto& x) { return x.get() == w; });
    impl.Broadcast(web::CloseMessage(number));
    return path;
}

void WebHost::CancelModalRuns() {
    std::vector<Dialog*> dialogs;
    for (auto& w : impl_->windows) {
        switch (w->kind) {
        case Impl::Window::Kind::Message:
            if (!w->answer) w->answer = w->escape;
            break;
        case Impl::Window::Kind::File:
            w->answered = true;
            w->path.reset();
            break;
        case Impl::Window::Kind::Dialog:
            dialogs.push_back(w->dialog);
            break;
        }
        if (w->loop) w->loop->quit();
    }
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) (*it)->EndDialog(IDCANCEL);
}

void WebHost::WatchReadable(int fd, std::function<void()> onReadable) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, std::move(onReadable));
    impl_->watches.push_back(std::move(notifier));
}

int WebHost::ShowPopupMenu(Dialog&, const std::vector<MenuItem>&) {
    // Only a notification-area icon opens one, and pages have none.
    return 0;
}

}  // namespace ui
