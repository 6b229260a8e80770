#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// Conversion between the system's narrow text (UTF-8 bytes) and UTF-16.
// Neither direction fails: bytes or units that do not decode become U+FFFD,
// and nothing past the end of the input is read.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace corvanel
