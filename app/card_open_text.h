// What the recorder, the player and tsdeckctl devices tell the operator when
// CardOpen fails.
#pragma once

#include <string>

inline constexpr const char* CARD_OPEN_DEVICE_FAILED_TEXT = "PCI card initial failed: open device fail.";

// The text for a failed CardOpen result (see card_client.h); a result with
// no text of its own reads `otherwise`, which a caller may pass as nullptr
// to show nothing.
inline const char* CardOpenFailureText(int result, const char* otherwise) {
    switch (result) {
    case -2: return CARD_OPEN_DEVICE_FAILED_TEXT;
    case -3: return "PCI card initial failed: create interrupt fail.";
    case -4: return "PCI card initial failed: init sdram fail.";
    default: return otherwise;
    }
}

// The line under a refused open's text that says who holds card (index from
// 0), "Held by tsdeck, pid 12 (udp://...)"; "" when no other process does or
// no machine runs in this process.
std::string CardHolderLine(int card);

// text, with the holder's line after it when there is one.
inline std::string WithCardHolder(const char* text, int card) {
    const std::string line = CardHolderLine(card);
    return line.empty() ? std::string(text) : std::string(text) + "\n" + line;
}
