#include "app/cli/FileInfo.h"

#include <cinttypes>

#include "app/OutputNames.h"
#include "audio/core/AuException.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {
namespace {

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
    if (!row->Tags) return;
    for (const auto& [key, text] : row->Tags(*input, name)) std::fprintf(out, "%s=%s\n", key.c_str(), text.c_str());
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

void PrintFormats(std::FILE* out) {
    for (const TDecoderRow& row : StandardDecoderTable()) {
        std::string line = row.Name;
        for (const std::string& extension : row.Extensions) line += '\t' + extension;
        std::fprintf(out, "%s\n", line.c_str());
    }
}

}  // namespace corvanel
