#include "app/cli/FileInfo.h"

#include <cinttypes>

#include "app/DecodeThread.h"
#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/AuTaggedFileIn.h"
#include "audio/core/TextCodec.h"
#include "audio/inputs/FLACIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/inputs/WMIn.h"
#include "audio/tags/AuTags.h"
#include "audio/tags/Id3v1Tags.h"
#include "audio/tags/Id3v2Tags.h"

namespace corvanel {
namespace {

// Reading; other openers may read but not write, as the inputs open files.
constexpr std::uint16_t kReadSharingRead = 0x20;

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
std::vector<std::pair<std::string, std::string>> HeldValues(const TAuTags& tags) {
    std::vector<std::pair<std::string, std::string>> held;
    for (int i = 0; i < tags.Count(); ++i) {
        std::string name = tags.NameAt(i);
        std::string text = std::visit(TagTextVisitor{}, tags.Value(name));
        if (!text.empty()) held.emplace_back(std::move(name), std::move(text));
    }
    return held;
}

void PrintTags(const TAuTags& tags, std::FILE* out) {
    for (const auto& [name, text] : HeldValues(tags)) std::fprintf(out, "%s=%s\n", name.c_str(), text.c_str());
}

// The block has a place for every field: a year or track of 0 and a genre
// index beyond the list are how it says it has none. The genre is given by name.
void PrintId3v1(const TId3v1Tags& tags, std::FILE* out) {
    for (auto [name, text] : HeldValues(tags)) {
        if ((name == "year" || name == "track") && text == "0") continue;
        if (name == "genre") {
            const auto id = static_cast<std::uint32_t>(tags.AsInteger(name));
            if (id >= TId3v1Tags::kGenreCount) continue;
            text = Id3v1GenreNames()[id];
        }
        std::fprintf(out, "%s=%s\n", name.c_str(), text.c_str());
    }
}

// The MP3 input reads no tags: the ID3v2 tag at the start of the file is
// read here, or, when there is none, the ID3v1 block at its end.
void PrintId3Tags(const std::string& name, std::FILE* out) {
    TAuFileStream file(name, kReadSharingRead);
    TId3v2Tags id3v2;
    if (id3v2.ReadFromFile(file.Handle())) {
        PrintTags(id3v2, out);
        return;
    }
    TId3v1Tags id3v1;
    if (id3v1.ReadFromFile(file.Handle())) PrintId3v1(id3v1, out);
}

// The tags an input read while opening its file, if it reads any.
const TAuTags* TagsOf(TAuFileIn& input) {
    if (auto* flac = dynamic_cast<TFLACIn*>(&input)) return &flac->VorbisTags();
    if (auto* vorbis = dynamic_cast<TVorbisIn*>(&input)) return &vorbis->VorbisTags();
    if (auto* tagged = dynamic_cast<TAuTaggedFileIn*>(&input)) return &tagged->APEv2Tags();
    return nullptr;
}

void PrintOne(const std::string& name, std::FILE* out) {
    if (!IsRegularFile(name)) throw EAuException("no such file");
    const TDecoderRow* row = FindDecoder(StandardDecoderTable(), name);
    if (row == nullptr) throw EAuException("not a supported file type");
    std::unique_ptr<TAuFileIn> input = row->Create();
    input->SetFileName(name);
    const std::uint32_t rate = input->SampleRate();
    const std::uint32_t channels = input->Channels();
    const std::uint32_t bits = input->BitsPerSample();
    const std::int64_t samples = input->TotalSamples();
    std::fprintf(out, "file=%s\n", name.c_str());
    std::fprintf(out, "sample_rate=%" PRIu32 "\nchannels=%" PRIu32 "\nbits_per_sample=%" PRIu32 "\n", rate,
                 channels, bits);
    std::fprintf(out, "samples=%" PRId64 "\n", samples);
    if (samples >= 0 && rate > 0)
        std::fprintf(out, "duration=%.3f\n", static_cast<double>(samples) / rate);
    else
        std::fprintf(out, "duration=unknown\n");
    if (const TAuTags* tags = TagsOf(*input)) {
        PrintTags(*tags, out);
    } else if (dynamic_cast<TMP3In*>(input.get()) != nullptr) {
        PrintId3Tags(name, out);
    }
}

}  // namespace

bool PrintFileInfo(const std::vector<std::string>& files, std::FILE* out) {
    bool ok = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) std::fputc('\n', out);
        try {
            PrintOne(files[i], out);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s: %s\n", files[i].c_str(), e.what());
            ok = false;
        }
    }
    return ok;
}

}  // namespace corvanel
