#include "audio/inputs/DecoderTable.h"


#include <algorithm>

#include "audio/core/AuFileStream.h"
#include "audio/core/AuTaggedFileIn.h"
#include "audio/core/TextCodec.h"
#include "audio/inputs/AiffIn.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/FLACIn.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/MPCIn.h"
#include "audio/inputs/Mp4In.h"
#include "audio/inputs/Mpg123Source.h"
#include "audio/inputs/OpusIn.h"
#include "audio/inputs/TTAIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/inputs/WMIn.h"
#include "audio/inputs/WavPackIn.h"
#include "audio/tags/APEv2Tags.h"
#include "audio/tags/AuTags.h"
#include "audio/tags/CoverArt.h"
#include "audio/tags/Id3v1Tags.h"
#include "audio/tags/Id3v2Tags.h"

namespace corvanel {
namespace {

// Reading; other openers may read but not write, as the inputs open files.
constexpr std::uint16_t kReadSharingRead = 0x20;

bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

struct TagTextVisitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::u16string& s) const { return Utf16ToUtf8(s); }
    template <typename Integer>
    std::string operator()(Integer n) const {
        return std::to_string(n);
    }
};

// The values a container holds, in its order: a null value or an empty text
// is a key the file does not carry (the first-wins comment rule, for one,
// stores an empty text for every key it did not find).
TTagList HeldValues(const TAuTags& tags) {
    TTagList held;
    for (int i = 0; i < tags.Count(); ++i) {
        std::string name = tags.NameAt(i);
        std::string text = std::visit(TagTextVisitor{}, tags.Value(name));
        if (!text.empty()) held.emplace_back(std::move(name), std::move(text));
    }
    return held;
}

// The block has a place for every field: a year or track of 0 and a genre
// index beyond the list are how it says it has none. The genre is given by name.
TTagList Id3v1Values(const TId3v1Tags& tags) {
    TTagList held;
    for (auto [name, text] : HeldValues(tags)) {
        if ((name == "year" || name == "track") && text == "0") continue;
        if (name == "genre") {
            const auto id = static_cast<std::uint32_t>(tags.AsInteger(name));
            if (id >= TId3v1Tags::kGenreCount) continue;
            text = Id3v1GenreNames()[id];
        }
        held.emplace_back(std::move(name), std::move(text));
    }
    return held;
}

// The MP3 input reads no tags: the ID3v2 tag at the start of the file is
// read here, or, when there is none, the ID3v1 block at its end.
TTagList Id3Tags(TAuFileIn&, const std::string& fileName) {
    TAuFileStream file(fileName, kReadSharingRead);
    TId3v2Tags id3v2;
    if (id3v2.ReadFromFile(file.Handle())) return HeldValues(id3v2);
    TId3v1Tags id3v1;
    if (id3v1.ReadFromFile(file.Handle())) return Id3v1Values(id3v1);
    return {};
}

// The first `size` bytes of a stream, read only, so that a tag reader that
// looks at the end of a stream finds what stands before an ID3v1 block.
class TFrontOfStream : public TStream {
public:
    TFrontOfStream(TStream& stream, std::int64_t size) : Stream(stream), End(size) {}

    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t at = Stream.Position();
        if (at < 0) return -1;
        return Stream.Read(buffer, std::clamp<std::int64_t>(End - at, 0, count));
    }
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        if (origin != TSeekOrigin::soEnd) return Stream.Seek(offset, origin);
        if (End + offset < 0) return -1;
        return Stream.Seek(End + offset, TSeekOrigin::soBeginning);
    }
    std::int64_t Size() override { return End; }
    bool SetSize(std::int64_t) override { return false; }

private:
    TStream& Stream;
    std::int64_t End;
};

// Monkey's Audio and TTA files carry tags the decoder modules do not hand
// over: an APEv2 tag at the end (before an ID3v1 block when there is one),
// an ID3v2 tag at the start, or an ID3v1 block alone. The first that holds
// anything is read, in that order.
TTagList AppendedTags(TAuFileIn&, const std::string& fileName) {
    TAuFileStream file(fileName, kReadSharingRead);
    TAPEv2Tags ape;
    ReadAPEv2Tag(file, ape);
    if (TTagList held = HeldValues(ape); !held.empty()) return held;
    // An APEv2 tag before an ID3v1 block.
    const std::int64_t size = file.Size();
    if (size >= static_cast<std::int64_t>(TId3v1Tags::kBlockSize)) {
        TId3v1Tags probe;
        if (probe.DetectInFile(file.Handle())) {
            TFrontOfStream front(file, size - static_cast<std::int64_t>(TId3v1Tags::kBlockSize));
            ReadAPEv2Tag(front, ape);
            if (TTagList held = HeldValues(ape); !held.empty()) return held;
        }
    }
    if (file.Seek(0, TSeekOrigin::soBeginning) != 0) return {};
    TId3v2Tags id3v2;
    if (id3v2.ReadFromFile(file.Handle())) {
        if (TTagList held = HeldValues(id3v2); !held.empty()) return held;
    }
    TId3v1Tags id3v1;
    if (id3v1.ReadFromFile(file.Handle())) return Id3v1Values(id3v1);
    return {};
}

// The cover of the first of the file's tags, in the order the readers are
// given, that holds one.
template <auto... Readers>
std::optional<TCoverArt> FileCover(const std::string& fileName) {
    TAuFileStream file(fileName, kReadSharingRead);
    std::optional<TCoverArt> cover;
    ((cover = cover ? std::move(cover) : Readers(file.Handle())), ...);
    return cover;
}

// FFmpeg reads a WMA file's tags only once it is loaded, and the input
// keeps none: they are read from the ASF header here.
TTagList AsfFileTags(TAuFileIn&, const std::string& fileName) {
    TAuFileStream file(fileName, kReadSharingRead);
    return ReadAsfTags(file);
}

// The tags an input read while opening its file.
template <typename TInput, auto Accessor>
TTagList InputTags(TAuFileIn& opened, const std::string&) {
    return HeldValues((static_cast<TInput&>(opened).*Accessor)());
}

// The tags an input keeps as a list while opening its file.
template <typename TInput>
TTagList InputTagList(TAuFileIn& opened, const std::string&) {
    return static_cast<TInput&>(opened).Tags();
}

template <typename TInput>
TDecoderRow::TFactory Make() {
    return []() -> std::unique_ptr<TAuFileIn> { return std::make_unique<TInput>(); };
}

}  // namespace

TDecoderRow::TDecoderRow(std::string extension, TFactory create)
    : Name(extension.empty() ? extension : extension.substr(1)),
      Extensions{std::move(extension)},
      Create(std::move(create)) {}

TDecoderRow::TDecoderRow(std::string name, std::vector<std::string> extensions, TFactory create,
                         std::vector<TLibrary> libraries, TTagReader tags, bool exactRanges,
                         TCoverReader cover)
    : Name(std::move(name)),
      Extensions(std::move(extensions)),
      Create(std::move(create)),
      Libraries(std::move(libraries)),
      Tags(std::move(tags)),
      Cover(std::move(cover)),
      ExactRanges(exactRanges) {}

const std::vector<TDecoderRow>& StandardDecoderTable() {
    static const std::vector<TDecoderRow> table = {
        {"MP3", {".mp3"}, Make<TMP3In>(), {Mpg123Library}, Id3Tags, true, FileCover<ReadId3v2Cover>},
        {"WMA", {".wma"}, Make<TWMIn>(), {}, AsfFileTags, true},
        {"Ogg Vorbis",
         {".ogg"},
         Make<TVorbisIn>(),
         {OggLibrary, VorbisLibrary, VorbisEncLibrary, VorbisFileLibrary},
         InputTags<TVorbisIn, &TVorbisIn::VorbisTags>,
         true},
        {"FLAC",
         {".flac"},
         Make<TFLACIn>(),
         {FLACLibrary},
         InputTags<TFLACIn, &TFLACIn::VorbisTags>,
         true,
         FileCover<ReadFlacCover>},
        {"TTA", {".tta"}, Make<TTTAIn>(), {TTALibrary}, AppendedTags, true, FileCover<ReadAPEv2Cover, ReadId3v2Cover>},
        {"Monkey's Audio",
         {".ape"},
         Make<TMACIn>(),
         {MACLibrary},
         AppendedTags,
         true,
         FileCover<ReadAPEv2Cover, ReadId3v2Cover>},
        {"Musepack",
         {".mpc"},
         Make<TMPCIn>(),
         {MPCLibrary},
         InputTags<TMPCIn, static_cast<TAPEv2Tags& (TAuTaggedFileIn::*)()>(&TAuTaggedFileIn::APEv2Tags)>,
         false,
         FileCover<ReadAPEv2Cover>},
        {"WavPack",
         {".wv"},
         Make<TWavPackIn>(),
         {WavPackLibrary},
         InputTags<TWavPackIn, static_cast<TAPEv2Tags& (TAuTaggedFileIn::*)()>(&TAuTaggedFileIn::APEv2Tags)>,
         true,
         FileCover<ReadAPEv2Cover>},
        {"Opus",
         {".opus"},
         Make<TOpusIn>(),
         {OggLibrary, OpusLibrary, OpusFileLibrary},
         InputTags<TOpusIn, &TOpusIn::VorbisTags>},
        // FFmpeg is bound by the first file that needs it, as for WMA.
        {"M4A", {".m4a", ".m4b", ".mp4"}, Make<TMp4In>(), {}, InputTagList<TMp4In>, true, FileCover<ReadMp4Cover>},
        {"AIFF",
         {".aiff", ".aif", ".aifc"},
         Make<TAiffIn>(),
         {SndfileLibrary},
         InputTags<TAiffIn, &TAiffIn::Tags>,
         true},
    };
    return table;
}

const TDecoderRow* FindDecoder(const std::vector<TDecoderRow>& table, std::string_view name) {
    // An extension has no dot after its first and no "/", so ending the name
    // is the same as being the text after the last dot of its final component.
    for (const TDecoderRow& row : table) {
        for (const std::string& extension : row.Extensions) {
            if (name.size() >= extension.size() &&
                AsciiEqualIgnoringCase(name.substr(name.size() - extension.size()), extension))
                return &row;
        }
    }
    return nullptr;
}

std::vector<TDecoderRow::TLibrary> LibrariesOf(const std::vector<TDecoderRow>& table) {
    std::vector<TDecoderRow::TLibrary> libraries;
    for (const TDecoderRow& row : table) {
        for (TDecoderRow::TLibrary library : row.Libraries) {
            if (std::ranges::find(libraries, library) == libraries.end()) libraries.push_back(library);
        }
    }
    return libraries;
}

}  // namespace corvanel
