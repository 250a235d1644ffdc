// Peer bytes for log records (see printable.hpp).
#include "core/printable.hpp"

namespace kx {

std::string printable(std::string_view bytes, size_t limit) {
    static const char kHex[] = "0123456789abcdef";
    const bool cut = bytes.size() > limit;
    if (cut) bytes = bytes.substr(0, limit);
    std::string text;
    // Reserves only the lower bound; each escaped byte adds three more characters.
    text.reserve(bytes.size() + (cut ? 3 : 0));
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Backslash and double quote are escaped along with non-printing bytes, so output can sit
        // inside quoted log text without ambiguity; a newline becomes "\x0a".
        if (c >= 0x20 && c <= 0x7E && c != '\\' && c != '"') {
            text += ch;
        } else {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
    }
    if (cut) text += "...";
    return text;
}

}  // namespace kx
