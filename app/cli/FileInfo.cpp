#include "app/cli/FileInfo.h"

#include <cinttypes>

#include "app/FileConversion.h"
#include "app/OutputNames.h"
#include "app/cli/ReportText.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {

std::optional<TJobReport> PrintFileInfo(const std::string& name, std::FILE* out, bool blankLineFirst) {
    if (!IsRegularFile(name)) return TJobReport{IsFolder(name) ? TJobReport::jrFolder : TJobReport::jrMissing, name, {}, {}};
    const TDecoderRow* row = FindDecoder(StandardDecoderTable(), name);
    if (row == nullptr) return TJobReport{TJobReport::jrUnsupported, name, {}, {}};
    try {
        std::unique_ptr<TAuFileIn> input = row->Create();
        input->SetFileName(name);
        const std::uint32_t rate = input->SampleRate();
        const std::uint32_t channels = input->Channels();
        const std::uint32_t bits = input->BitsPerSample();
        const std::int64_t samples = input->TotalSamples();
        // What a conversion would refuse to start with.
        if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0 || bits > 32)
            return TJobReport{TJobReport::jrFailed, name, {}, "Not a valid audio file"};
        const TTagList tags = row->Tags ? row->Tags(*input, name) : TTagList{};
        if (blankLineFirst) std::fputc('\n', out);
        std::fprintf(out, "file=%s\n", QuoteName(name).c_str());
        std::fprintf(out, "sample_rate=%" PRIu32 "\nchannels=%" PRIu32 "\nbits_per_sample=%" PRIu32 "\n", rate,
                     channels, bits);
        std::fprintf(out, "samples=%" PRId64 "\n", samples);
        if (samples >= 0 && rate > 0)
            std::fprintf(out, "duration=%.3f\n", static_cast<double>(samples) / rate);
        else
            std::fprintf(out, "duration=unknown\n");
        // A tag is the file's own text: quoted as names are, so that a new
        // line in it cannot forge a line of ours, nor an escape reach the
        // terminal.
        for (const auto& [key, text] : tags)
            std::fprintf(out, "%s=%s\n", QuoteName(key).c_str(), QuoteName(text).c_str());
    } catch (const EAuException& e) {
        return TJobReport{TJobReport::jrFailed, name, {}, FailureText(e.what(), e.Reason())};
    } catch (const std::exception& e) {
        return TJobReport{TJobReport::jrFailed, name, {}, e.what()};
    }
    return std::nullopt;
}

void PrintFormats(std::FILE* out) {
    for (const TDecoderRow& row : StandardDecoderTable()) {
        std::string line = row.Name;
        for (const std::string& extension : row.Extensions) line += '\t' + extension;
        std::fprintf(out, "%s\n", line.c_str());
    }
}

}  // namespace corvanel
