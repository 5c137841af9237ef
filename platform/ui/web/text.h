// UTF-8 texts of the dialog manager and Qt's strings, both ways, for the web
// host and its protocol.
#pragma once

#include <QString>
#include <string>

namespace ui::web {

QString Q(const std::string& s);
std::string S(const QString& s);

}  // namespace ui::web
