// The web host's page (HTML, style, script), built into the program.
#pragma once

#include <optional>
#include <string_view>

namespace ui::web {

// The contents of one of the page's files by name ("index.html", "web.css",
// "web.js"); nullopt for any other name.
std::optional<std::string_view> WebPageFile(std::string_view name);

}  // namespace ui::web
