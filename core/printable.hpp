// Bytes from a peer made fit for a log record line.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace kx {

// The first limit bytes of bytes ("..." appended when there were more), printable ASCII
// kept as it is, and backslash, double quote and every other byte (control bytes, DEL,
// bytes from 0x80) written as \xNN in lowercase hex: the result is one line of plain text
// that cannot be taken for the record's own quoting.
std::string printable(std::string_view bytes, size_t limit = 256);

}  // namespace kx
