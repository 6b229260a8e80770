#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// Conversion between the system's narrow text (UTF-8 bytes) and UTF-16.
// Neither direction fails: bytes or units that do not decode become U+FFFD,
// and nothing past the end of the input is read.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// ISO-8859-1, the single-byte text of tag formats that predate Unicode: every
// byte is the code point of the same value, so decoding never fails. Encoding
// writes '?' for a character beyond U+00FF (or a malformed byte) and answers
// through `exact` whether there was none.
std::string Latin1ToUtf8(std::string_view text);
std::string Utf8ToLatin1(std::string_view text, bool* exact = nullptr);

}  // namespace corvanel
