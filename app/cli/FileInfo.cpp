#include "app/cli/FileInfo.h"

#include <cinttypes>

#include "app/DecodeThread.h"
#include "audio/core/AuException.h"
#include "audio/core/AuTaggedFileIn.h"
#include "audio/core/TextCodec.h"
#include "audio/inputs/FLACIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/tags/AuTags.h"

namespace corvanel {
namespace {

struct TagTextVisitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::u16string& s) const { return Utf16ToUtf8(s); }
    template <typename Integer>
    std::string operator()(Integer n) const {
        return std::to_string(n);
    }
};

void PrintTags(const TAuTags& tags, std::FILE* out) {
    for (int i = 0; i < tags.Count(); ++i) {
        const std::string name = tags.NameAt(i);
        const TTagValue value = tags.Value(name);
        if (std::holds_alternative<std::monostate>(value)) continue;
        std::fprintf(out, "%s=%s\n", name.c_str(), std::visit(TagTextVisitor{}, value).c_str());
    }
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
    if (const TAuTags* tags = TagsOf(*input)) PrintTags(*tags, out);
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
