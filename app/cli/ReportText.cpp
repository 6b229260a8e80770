#include "app/cli/ReportText.h"

#include <cstdint>
#include <cstdio>

namespace corvanel {
namespace {

// The bytes of one character at `at`: a printable UTF-8 sequence, or one byte
// that must be escaped (a control character, a C1 control, a byte that does
// not start or continue a valid sequence).
struct TUnit {
    std::size_t Length;
    bool Printable;
};

TUnit NextUnit(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = b(at);
    if (lead < 0x20 || lead == 0x7f) return {1, false};
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return {1, false};
    }
    if (at + length > s.size()) return {1, false};
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(at + i) & 0xc0) != 0x80) return {1, false};
        code = (code << 6) | (b(at + i) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return {1, false};
    // C1 controls are taken by terminals as escape sequences.
    if (code >= 0x80 && code <= 0x9f) return {length, false};
    return {length, true};
}

// \n, \t and their kind by letter, the rest as three octal digits, as `ls`
// writes them.
std::string ByteEscape(std::uint8_t byte) {
    switch (byte) {
        case '\a': return "\\a";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case '\v': return "\\v";
        default: {
            char text[8];
            std::snprintf(text, sizeof text, "\\%03o", byte);
            return text;
        }
    }
}

bool AllPrintable(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const TUnit unit = NextUnit(s, at);
        if (!unit.Printable) return false;
        at += unit.Length;
    }
    return true;
}

}  // namespace

std::string QuoteName(std::string_view name) {
    if (AllPrintable(name)) return std::string(name);
    // Single quotes around the printable runs, $'...' around the escapes; a
    // quote of the name closes whichever is open and is written as \'.
    std::string out = "'";
    bool inDollar = false;
    for (std::size_t at = 0; at < name.size();) {
        const TUnit unit = NextUnit(name, at);
        if (!unit.Printable) {
            if (!inDollar) out += "'$'";
            inDollar = true;
            for (std::size_t i = 0; i < unit.Length; ++i) out += ByteEscape(static_cast<std::uint8_t>(name[at + i]));
        } else if (name[at] == '\'') {
            out += "'\\''";
            inDollar = false;
        } else {
            if (inDollar) out += "''";
            inDollar = false;
            out += name.substr(at, unit.Length);
        }
        at += unit.Length;
    }
    return out + "'";
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const TUnit unit = NextUnit(text, at);
        for (std::size_t i = 0; i < unit.Length; ++i) {
            const char c = text[at + i];
            out += unit.Printable ? std::string(1, c) : ByteEscape(static_cast<std::uint8_t>(c));
        }
        at += unit.Length;
    }
    return out;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    char hex[8];
    for (std::size_t at = 0; at < text.size();) {
        const TUnit unit = NextUnit(text, at);
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (unit.Printable) {
            if (byte == '"' || byte == '\\') out += '\\';
            out += text.substr(at, unit.Length);
        } else if (byte < 0x80) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\t') {
                out += "\\t";
            } else {
                std::snprintf(hex, sizeof hex, "\\u%04x", byte);
                out += hex;
            }
        } else if (unit.Length > 1) {
            // A C1 control is valid UTF-8: kept as the character it is.
            out += text.substr(at, unit.Length);
        } else {
            std::snprintf(hex, sizeof hex, "\\udc%02x", byte);
            out += hex;
        }
        at += unit.Length;
    }
    return out + "\"";
}

std::string JoinNotes(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    return second.empty() ? first : first + "; " + second;
}

std::string DurationText(double seconds) {
    char text[48];
    // Tenths below a minute, where they still tell runs apart; whole units
    // above, where an estimate has no tenths to give.
    if (!(seconds >= 0)) seconds = 0;
    if (seconds < 59.95) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    const auto whole = static_cast<long long>(seconds + 0.5);
    if (whole < 3600)
        std::snprintf(text, sizeof text, "%lld min %lld s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %lld min", whole / 3600, whole / 60 % 60);
    return text;
}

}  // namespace corvanel
