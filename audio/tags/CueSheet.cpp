#include "audio/tags/CueSheet.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <tuple>

#include "audio/core/AuException.h"
#include "audio/core/TextCodec.h"

namespace corvanel {

namespace {

#define CORVANEL_UCHARDET_ENTRIES(X)           \
    X(udNew, uchardet_new)                     \
    X(udDelete, uchardet_delete)               \
    X(udHandleData, uchardet_handle_data)      \
    X(udDataEnd, uchardet_data_end)            \
    X(udGetCharset, uchardet_get_charset)
CORVANEL_BINDING_TABLE(TUchardetEntries, CORVANEL_UCHARDET_ENTRIES);
using enum TUchardetEntries::TSlot;

template <typename Fn>
Fn* Api(TTypedSlot<TUchardetEntries, Fn> slot) {
    return UchardetLibrary().Entry<Fn>(slot);
}

// ---- text ---------------------------------------------------------------

bool ValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t more = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= s.size()) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

std::u16string Utf16Units(std::string_view bytes, bool bigEndian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
    }
    return units;
}

struct TIconvClose {
    void operator()(iconv_t cd) const { ::iconv_close(cd); }
};
using TIconv = std::unique_ptr<std::remove_pointer_t<iconv_t>, TIconvClose>;

// glibc's iconv, from `encoding` to UTF-8; a byte it cannot decode becomes
// U+FFFD and decoding goes on after it.
std::string IconvToUtf8(std::string_view bytes, const std::string& encoding) {
    const iconv_t raw = ::iconv_open("UTF-8", encoding.c_str());
    if (raw == reinterpret_cast<iconv_t>(-1)) throw EAuException("Unknown text encoding " + encoding);
    const TIconv cd(raw);
    std::string out;
    std::string in(bytes);
    char* from = in.data();
    std::size_t left = in.size();
    char buffer[4096];
    while (left > 0) {
        char* to = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t done = ::iconv(cd.get(), &from, &left, &to, &room);
        const int error = errno;
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        if (done != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) continue;
        // EILSEQ, or EINVAL for a sequence cut short by the end.
        out += "\xEF\xBF\xBD";
        ++from;
        --left;
        ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    char* to = buffer;
    std::size_t room = sizeof buffer;
    ::iconv(cd.get(), nullptr, nullptr, &to, &room);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    return out;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// libuchardet's guess, or empty when it has none or is not there.
std::string DetectedEncoding(std::string_view bytes) {
    static std::once_flag bound;
    std::call_once(bound, [] { UchardetLibrary().Load(); });
    if (!UchardetLibrary().Loaded()) return {};
    try {
        struct TDelete {
            // Releasing must not raise: an export missing here frees nothing.
            void operator()(uchardet_t ud) const {
                if (auto free = reinterpret_cast<decltype(uchardet_delete)*>(UchardetLibrary().Slot(udDelete))) free(ud);
            }
        };
        const std::unique_ptr<std::remove_pointer_t<uchardet_t>, TDelete> ud(Api<decltype(uchardet_new)>(udNew)());
        if (!ud) return {};
        if (Api<decltype(uchardet_handle_data)>(udHandleData)(ud.get(), bytes.data(), bytes.size()) != 0) return {};
        Api<decltype(uchardet_data_end)>(udDataEnd)(ud.get());
        const char* name = Api<decltype(uchardet_get_charset)>(udGetCharset)(ud.get());
        return name != nullptr ? Upper(name) : std::string{};
    } catch (const EAuException&) {
        return {};  // an export missing: as if the library were not there
    }
}

// The Windows code page a guess stands for: rippers run on Windows, whose
// code pages are supersets of the ISO and JIS sets the detector names.
std::string WindowsFlavour(const std::string& detected) {
    if (detected == "SHIFT_JIS") return "CP932";
    if (detected == "ISO-8859-1" || detected == "ASCII") return "CP1252";
    if (detected == "EUC-KR") return "CP949";
    return detected;
}

// ---- lines --------------------------------------------------------------

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

// The first word, and what follows it.
std::pair<std::string_view, std::string_view> FirstWord(std::string_view s) {
    s = Trim(s);
    std::size_t end = 0;
    while (end < s.size() && !Blank(s[end])) ++end;
    return {s.substr(0, end), Trim(s.substr(end))};
}

// A value: quoted (to the last quote on the line, so that quotes inside a
// title that a ripper did not escape stay in it) or the rest of the line.
std::string Value(std::string_view rest) {
    rest = Trim(rest);
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t last = rest.rfind('"');
        if (last > 0) return std::string(rest.substr(1, last - 1));
        return std::string(rest.substr(1));
    }
    return std::string(rest);
}

std::vector<std::string> Words(std::string_view rest) {
    std::vector<std::string> words;
    for (auto [word, tail] = FirstWord(rest); !word.empty(); std::tie(word, tail) = FirstWord(tail))
        words.emplace_back(word);
    return words;
}

[[noreturn]] void Fault(int line, const std::string& what) {
    throw EAuException("Cue sheet line " + std::to_string(line) + ": " + what);
}

bool Digits(std::string_view s, std::size_t most) {
    return !s.empty() && s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

// mm:ss:ff; minutes may pass 99 on a long image.
std::int64_t Time(std::string_view text, int line) {
    const std::size_t a = text.find(':');
    const std::size_t b = a == std::string_view::npos ? a : text.find(':', a + 1);
    if (b == std::string_view::npos || text.find(':', b + 1) != std::string_view::npos)
        Fault(line, "unknown time format \"" + std::string(text) + "\"");
    const std::string_view mm = text.substr(0, a), ss = text.substr(a + 1, b - a - 1), ff = text.substr(b + 1);
    if (!Digits(mm, 6) || !Digits(ss, 2) || !Digits(ff, 2) || Number(ss) >= 60 || Number(ff) >= 75)
        Fault(line, "unknown time format \"" + std::string(text) + "\"");
    return (static_cast<std::int64_t>(Number(mm)) * 60 + Number(ss)) * 75 + Number(ff);
}

// A number of one or two digits within [low, 99].
int SmallNumber(std::string_view text, int low, int line, const char* what) {
    if (!Digits(text, 2) || Number(text) < low) Fault(line, std::string("bad ") + what + " \"" + std::string(text) + "\"");
    return Number(text);
}

TCueSheet ParseLines(std::string_view text) {
    TCueSheet sheet;
    // The track the lines are about, and the FILE that holds it (the push
    // of a FILE moves the files).
    TCueTrack* track = nullptr;
    std::size_t trackFile = 0;
    int lastTrack = 0;
    // The last index of each file, whatever its track: times only grow within a file.
    std::int64_t lastTime = -1;
    const std::vector<std::string_view> lines = SplitLines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const int line = static_cast<int>(n) + 1;
        const auto [word, rest] = FirstWord(lines[n]);
        if (word.empty()) continue;
        const std::string keyword = Upper(word);
        if (keyword == "REM") {
            const auto [key, value] = FirstWord(rest);
            if (key.empty()) continue;
            (track != nullptr ? track->Remarks : sheet.Remarks).emplace_back(Upper(key), Value(value));
        } else if (keyword == "FILE") {
            TCueFile file;
            file.Line = line;
            const std::string_view body = Trim(rest);
            std::size_t typeAt;
            if (!body.empty() && body.front() == '"') {
                const std::size_t last = body.rfind('"');
                if (last == 0) Fault(line, "FILE name without its closing quote");
                file.Name = std::string(body.substr(1, last - 1));
                typeAt = last + 1;
            } else {
                // An unquoted name holds no blank, or the type word is the last one.
                std::size_t end = body.size();
                while (end > 0 && !Blank(body[end - 1])) --end;
                typeAt = end > 0 ? end : body.size();
                file.Name = std::string(Trim(body.substr(0, end > 0 ? end : body.size())));
            }
            file.Type = Upper(Trim(body.substr(typeAt)));
            if (file.Name.empty()) Fault(line, "FILE without a name");
            sheet.Files.push_back(std::move(file));
            // A track open at the FILE line goes on in the new file (its
            // INDEX 01 after its INDEX 00); it stays where its TRACK line was.
            if (track != nullptr) track = &sheet.Files[trackFile].Tracks.back();
            lastTime = -1;
        } else if (keyword == "TRACK") {
            if (sheet.Files.empty()) Fault(line, "TRACK before any FILE");
            const std::vector<std::string> words = Words(rest);
            if (words.empty()) Fault(line, "TRACK without a number");
            const int number = SmallNumber(words[0], 1, line, "track number");
            if (track != nullptr && track->Index(1) == nullptr)
                Fault(track->Line, "track " + std::to_string(track->Number) + " has no INDEX 01");
            if (number == lastTrack) Fault(line, "track " + std::to_string(number) + " given twice");
            if (number < lastTrack) Fault(line, "track " + std::to_string(number) + " out of order");
            lastTrack = number;
            TCueTrack t;
            t.Number = number;
            t.Type = words.size() > 1 ? Upper(words[1]) : std::string{};
            t.Line = line;
            sheet.Files.back().Tracks.push_back(std::move(t));
            trackFile = sheet.Files.size() - 1;
            track = &sheet.Files.back().Tracks.back();
        } else if (keyword == "INDEX") {
            if (track == nullptr) Fault(line, "INDEX before any TRACK");
            const std::vector<std::string> words = Words(rest);
            if (words.size() < 2) Fault(line, "INDEX without a number and a time");
            TCueIndex index;
            index.Number = SmallNumber(words[0], 0, line, "index number");
            index.Frames = Time(words[1], line);
            index.File = sheet.Files.size() - 1;
            index.Line = line;
            if (!track->Indexes.empty() && index.Number <= track->Indexes.back().Number)
                Fault(line, "indexes out of order");
            if (track->Indexes.empty() && index.Number > 1) Fault(line, "indexes out of order");
            if (index.Frames < lastTime) Fault(line, "indexes out of order");
            lastTime = index.Frames;
            track->Indexes.push_back(index);
        } else if (keyword == "PREGAP" || keyword == "POSTGAP") {
            if (track == nullptr) Fault(line, keyword + " before any TRACK");
            const std::vector<std::string> words = Words(rest);
            (keyword == "PREGAP" ? track->Pregap : track->Postgap) = Time(words.empty() ? "" : words[0], line);
        } else if (keyword == "TITLE" || keyword == "PERFORMER" || keyword == "SONGWRITER") {
            std::string value = Value(rest);
            if (track != nullptr)
                (keyword == "TITLE" ? track->Title : keyword == "PERFORMER" ? track->Performer : track->Songwriter) =
                    std::move(value);
            else
                (keyword == "TITLE" ? sheet.Title : keyword == "PERFORMER" ? sheet.Performer : sheet.Songwriter) =
                    std::move(value);
        } else if (keyword == "CATALOG") {
            sheet.Catalog = Value(rest);
        } else if (keyword == "ISRC") {
            if (track == nullptr) Fault(line, "ISRC before any TRACK");
            track->Isrc = Value(rest);
        } else if (keyword == "FLAGS") {
            if (track == nullptr) Fault(line, "FLAGS before any TRACK");
            for (std::string& flag : Words(rest)) track->Flags.push_back(Upper(flag));
        }
        // Anything else (CDTEXTFILE, ARRANGER, a ripper's own words) carries
        // nothing a conversion needs, and is no reason to refuse the sheet.
    }
    if (track != nullptr && track->Index(1) == nullptr)
        Fault(track->Line, "track " + std::to_string(track->Number) + " has no INDEX 01");
    if (sheet.TrackCount() == 0) throw EAuException("Cue sheet has no tracks");
    return sheet;
}

}  // namespace

TLibraryBinding& UchardetLibrary() {
    static TLibraryBinding library("libuchardet.so.0", TUchardetEntries::Names);
    return library;
}

const TCueIndex* TCueTrack::Index(int number) const {
    for (const TCueIndex& index : Indexes)
        if (index.Number == number) return &index;
    return nullptr;
}

std::string TCueSheet::Remark(std::string_view key) const {
    for (const auto& [k, v] : Remarks)
        if (k == key) return v;
    return {};
}

std::size_t TCueSheet::TrackCount() const {
    std::size_t count = 0;
    for (const TCueFile& file : Files) count += file.Tracks.size();
    return count;
}

std::string CueTextToUtf8(std::string_view bytes, const std::string& explicitEncoding, std::string* encoding) {
    std::string used;
    std::string text;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        used = "UTF-8";
        text = std::string(bytes.substr(3));
    } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        const bool bigEndian = bytes[0] == '\xFE';
        used = bigEndian ? "UTF-16BE" : "UTF-16LE";
        text = Utf16ToUtf8(Utf16Units(bytes.substr(2), bigEndian));
    } else if (!explicitEncoding.empty()) {
        used = explicitEncoding;
        text = IconvToUtf8(bytes, explicitEncoding);
    } else if (ValidUtf8(bytes)) {
        used = "UTF-8";
        text = std::string(bytes);
    } else {
        // Without libuchardet (or without a guess from it) the sheet is read
        // as CP1252, the code page of most rippers' sheets that are not UTF-8:
        // it decodes every byte, so a title comes out wrong rather than lost.
        // Valid UTF-8 never reaches here, so that fallback is taken first.
        const std::string detected = WindowsFlavour(DetectedEncoding(bytes));
        used = detected.empty() || detected == "UTF-8" ? "CP1252" : detected;
        try {
            text = IconvToUtf8(bytes, used);
        } catch (const EAuException&) {
            used = "CP1252";  // a name the detector knows and iconv does not
            text = IconvToUtf8(bytes, used);
        }
    }
    if (encoding != nullptr) *encoding = used;
    return text;
}

TCueSheet ParseCueSheet(std::string_view bytes, const std::string& explicitEncoding) {
    std::string encoding;
    const std::string text = CueTextToUtf8(bytes, explicitEncoding, &encoding);
    TCueSheet sheet = ParseLines(text);
    sheet.Encoding = encoding;
    return sheet;
}

std::int64_t CueFramesToSamples(std::int64_t frames, std::uint32_t sampleRate) {
    // Exact whenever 75 divides the rate (44100, 48000, 88200, 96000, ...).
    // Otherwise the nearest sample; 75 being odd, a remainder is never
    // exactly half a frame's worth, so the rule for halves (to even) never
    // has to choose.
    const std::int64_t scaled = frames * static_cast<std::int64_t>(sampleRate);
    const std::int64_t whole = scaled / 75, rest = scaled % 75;
    if (rest * 2 > 75 || (rest * 2 == 75 && whole % 2 != 0)) return whole + 1;
    return whole;
}

std::vector<TCueRange> CueTrackRanges(const TCueSheet& sheet, std::size_t file, std::uint32_t sampleRate,
                                      std::int64_t totalSamples) {
    // Every track's INDEX 01 in this file, in order, and the track before
    // the first of them (whose end may spill into this file).
    std::vector<TCueRange> starts;
    const TCueTrack* before = nullptr;
    const TCueTrack* previous = nullptr;
    for (const TCueFile& f : sheet.Files) {
        for (const TCueTrack& t : f.Tracks) {
            const TCueIndex* one = t.Index(1);
            if (one != nullptr && one->File == file) {
                if (starts.empty()) before = previous;
                starts.push_back({t.Number, CueFramesToSamples(one->Frames, sampleRate), 0, false, one->Line});
            } else if (one != nullptr && one->File < file) {
                previous = &t;
            }
        }
    }
    std::vector<TCueRange> ranges;
    if (starts.empty()) {
        // A file that only holds the end of a track that began before.
        if (previous != nullptr) ranges.push_back({previous->Number, 0, totalSamples, true, 0});
        return ranges;
    }
    if (starts.front().First > 0) {
        if (before == nullptr)
            ranges.push_back({0, 0, starts.front().First, false, 0});
        else
            ranges.push_back({before->Number, 0, starts.front().First, true, 0});
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        TCueRange range = starts[i];
        if (totalSamples >= 0 && range.First >= totalSamples)
            Fault(range.Line, "track " + std::to_string(range.Number) + " starts past the end of its file");
        range.End = i + 1 < starts.size() ? starts[i + 1].First : totalSamples;
        ranges.push_back(range);
    }
    return ranges;
}

std::vector<TCueRange> FlacCueSheetRanges(std::span<const std::uint8_t> block, std::int64_t totalSamples) {
    // The block's layout: a 128-byte catalog number, the lead-in (8), a CD
    // flag and reserved bytes (259), the track count (1); then per track its
    // offset (8), number (1), ISRC (12), flags and reserved bytes (14), index
    // count (1), and per index its offset from the track's (8), number (1)
    // and reserved bytes (3).
    constexpr std::size_t kHead = 128 + 8 + 259 + 1;
    constexpr std::size_t kTrack = 8 + 1 + 12 + 14 + 1;
    constexpr std::size_t kIndex = 8 + 1 + 3;
    const auto damaged = [] { return EAuException("The file's CUESHEET block is damaged"); };
    const auto be64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | block[at + i];
        return v;
    };
    if (block.size() < kHead) throw damaged();
    const std::size_t count = block[kHead - 1];
    std::vector<TCueRange> starts;
    std::int64_t leadOut = -1;
    std::size_t at = kHead;
    for (std::size_t t = 0; t < count; ++t) {
        if (block.size() - at < kTrack) throw damaged();
        const std::uint64_t offset = be64(at);
        const int number = block[at + 8];
        const bool audio = (block[at + 8 + 1 + 12] & 0x80) == 0;
        const std::size_t indexes = block[at + kTrack - 1];
        at += kTrack;
        if (block.size() - at < indexes * kIndex || offset > (std::uint64_t{1} << 62)) throw damaged();
        // The lead-out is the last track: 170 on a CD, 255 elsewhere.
        if (t + 1 == count && (number == 170 || number == 255)) {
            leadOut = static_cast<std::int64_t>(offset);
            break;
        }
        for (std::size_t i = 0; i < indexes; ++i, at += kIndex) {
            const std::uint64_t relative = be64(at);
            if (block[at + 8] != 1 || !audio) continue;
            if (relative > (std::uint64_t{1} << 62)) throw damaged();
            starts.push_back({number, static_cast<std::int64_t>(offset + relative), 0, false, 0});
        }
    }
    if (starts.empty()) throw EAuException("Cue sheet has no tracks");
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (starts[i].First <= starts[i - 1].First || starts[i].Number <= starts[i - 1].Number) throw damaged();
    // The last track runs to the file's end; the lead-out says where that
    // is only when the file does not.
    const std::int64_t end = totalSamples >= 0 ? totalSamples : leadOut;
    std::vector<TCueRange> ranges;
    if (starts.front().First > 0) ranges.push_back({0, 0, starts.front().First, false, 0});
    for (std::size_t i = 0; i < starts.size(); ++i) {
        TCueRange range = starts[i];
        if (end >= 0 && range.First >= end)
            throw EAuException("The file's CUESHEET block has track " + std::to_string(range.Number) +
                               " start past the end of the file");
        range.End = i + 1 < starts.size() ? starts[i + 1].First : end;
        ranges.push_back(range);
    }
    return ranges;
}

TCueFileLocation ResolveCueFile(const std::string& folder, const std::string& name,
                                const std::function<bool(const std::string&)>& exists,
                                const std::vector<std::string>& extensions) {
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const bool drive = relative.size() >= 2 && relative[1] == ':' &&
                       ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z'));
    bool upward = false;
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0 && end - start == 2) upward = true;
        start = end + 1;
    }
    if (relative.empty() || relative.front() == '/' || drive || upward || relative.back() == '/')
        return {TCueFileLocation::flRefused, {}};
    // "." and empty components say nothing: the path is built without them.
    std::string tidy;
    for (std::size_t start = 0; start < relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") tidy += (tidy.empty() ? "" : "/") + part;
        start = end + 1;
    }
    if (tidy.empty()) return {TCueFileLocation::flRefused, {}};
    relative = tidy;
    const std::string prefix = folder.empty() ? std::string{} : folder.back() == '/' ? folder : folder + '/';
    const std::string named = prefix + relative;
    if (exists(named)) return {TCueFileLocation::flNamed, named};
    const std::size_t slash = relative.rfind('/');
    const std::size_t dot = relative.rfind('.');
    const std::string base =
        prefix + (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? relative.substr(0, dot) : relative);
    for (const std::string& extension : extensions) {
        for (const std::string& spelling : {extension, Upper(extension)}) {
            const std::string candidate = base + spelling;
            if (candidate != named && exists(candidate)) return {TCueFileLocation::flOtherExtension, candidate};
        }
    }
    return {TCueFileLocation::flMissing, named};
}

const TCueTrack* TrackNumbered(const TCueSheet& sheet, int number) {
    for (const TCueFile& file : sheet.Files)
        for (const TCueTrack& track : file.Tracks)
            if (track.Number == number) return &track;
    return nullptr;
}

}  // namespace corvanel
