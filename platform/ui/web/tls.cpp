/*
 * Builds the web host's server TLS configuration from a PEM certificate chain file and a PEM
 * private key file. LoadTls checks in turn that both files open, that the chain and key parse,
 * that the key matches the chain's first certificate, and that Qt has a TLS back-end. The first
 * check that fails returns nullptr and leaves a one-line reason in error. On success a copy of the
 * default configuration gets the chain and key.
 */
#include "platform/ui/web/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include "platform/ui/web/text.h"

namespace ui::web {

namespace {

// Whether the private key belongs to the chain's first certificate (their
// public keys are one); else TLS would fail only at each browser's handshake.
bool KeyFitsCertificate(const QByteArray& certPem, const QByteArray& keyPem) {
    // Read-only memory BIOs over the PEM bytes; if either BIO is null, its object stays null and
    // fits comes out false.
    BIO* certBio = BIO_new_mem_buf(certPem.constData(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size()));
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    // The key and certificate must share one public key; comparing them here reports a mismatch at
    // startup.
    const bool fits = cert && key && X509_check_private_key(cert, key) == 1;
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(keyBio);
    BIO_free(certBio);
    // Clears whatever the parses or the check queued on this thread's OpenSSL error queue, so it
    // cannot surface in a later, unrelated OpenSSL call.
    ERR_clear_error();
    return fits;
}

}  // namespace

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
    const QByteArray certPem = cert.readAll();
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certPem, QSsl::Pem);
    const QByteArray pem = key.readAll();
    // A PEM key must be parsed with its algorithm named, so RSA is tried first and EC second; with
    // no passphrase given, an encrypted key parses as neither.
    QSslKey chosen(pem, QSsl::Rsa, QSsl::Pem);
    if (chosen.isNull()) chosen = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (chain.isEmpty() || chosen.isNull()) {
        error = chain.isEmpty() ? "no PEM certificate in " + certFile
                                : "no PEM RSA or EC private key (unencrypted) in " + keyFile;
        return nullptr;
    }
    if (!KeyFitsCertificate(certPem, pem)) {
        error = "the key " + keyFile + " does not belong to the certificate " + certFile +
                " (their public keys differ): give the key the certificate was made for";
        return nullptr;
    }
    if (!QSslSocket::supportsSsl()) {
        error = "TLS is not available: Qt found no TLS back-end";
        return nullptr;
    }
    auto tls = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    tls->setLocalCertificateChain(chain);
    tls->setPrivateKey(chosen);
    // Browsers are not asked for client certificates.
    tls->setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

}  // namespace ui::web
