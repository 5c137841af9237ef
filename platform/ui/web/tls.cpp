#include "platform/ui/web/tls.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include "platform/ui/web/text.h"

namespace ui::web {

std::unique_ptr<QSslConfiguration> LoadTls(const std::string& certFile, const std::string& keyFile,
                                           std::string& error) {
    QFile cert(Q(certFile)), key(Q(keyFile));
    if (!cert.open(QIODevice::ReadOnly)) {
        error = "cannot read the certificate " + certFile;
        return nullptr;
    }
    if (!key.open(QIODevice::ReadOnly)) {
        error = "cannot read the key " + keyFile;
        return nullptr;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(cert.readAll(), QSsl::Pem);
    const QByteArray pem = key.readAll();
    QSslKey chosen(pem, QSsl::Rsa, QSsl::Pem);
    if (chosen.isNull()) chosen = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (chain.isEmpty() || chosen.isNull()) {
        error = chain.isEmpty() ? "no PEM certificate in " + certFile
                                : "no PEM RSA or EC private key (unencrypted) in " + keyFile;
        return nullptr;
    }
    if (!QSslSocket::supportsSsl()) {
        error = "TLS is not available: Qt found no TLS back-end";
        return nullptr;
    }
    auto tls = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    tls->setLocalCertificateChain(chain);
    tls->setPrivateKey(chosen);
    tls->setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

}  // namespace ui::web
