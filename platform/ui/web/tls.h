// The web host's TLS configuration, read from PEM files.
#pragma once

#include <QSslConfiguration>
#include <memory>
#include <string>

namespace ui::web {

// A server configuration with the certificate chain of certFile and the
// (unencrypted RSA or EC) private key of keyFile, or nullptr with a one-line
// reason in error.
std::unique_ptr<QSslConfiguration> LoadTls(const std::string& certFile, const std::string& keyFile,
                                           std::string& error);

}  // namespace ui::web
