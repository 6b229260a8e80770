#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// A name for a report line: as it is when every byte prints, else in the
// shell-escape quoting `ls` uses ('a'$'\n''b'), so that a name cannot break
// its line or send escape sequences to a terminal, and a shell reads the
// quoted form back as the very bytes of the name.
std::string QuoteName(std::string_view name);

// A message with every byte that would not print written as a C escape (\n,
// \033): messages quote names of their own and must stay on their line too.
std::string EscapeControls(std::string_view text);

// A JSON string literal of a byte string. Bytes that are not UTF-8 become
// \udc80 to \udcff, the lone surrogates Python's "surrogateescape" reads
// back as those bytes.
std::string JsonString(std::string_view text);

// Notes on one converted file, joined into the one message its line shows:
// "first; second", or whichever is not empty.
std::string JoinNotes(const std::string& first, const std::string& second);

// A span of time for a person: "1.4 s", "2 min 3 s", "1 h 5 min".
std::string DurationText(double seconds);

}  // namespace corvanel
