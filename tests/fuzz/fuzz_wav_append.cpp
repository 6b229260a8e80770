// fuzz-seeds: tests/fixtures/platform/*.wav tests/fuzz/seeds/fuzz_wav_append/*
// fuzz-options: -malloc_limit_mb=64
//
// The append scan over a file of any content. What it finds must lie inside
// the file, and the size fields the writer patches after appending must lie
// in the header, apart from each other: patching them must leave a file the
// scan reads the same way, its audio data untouched.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/wave/WaveHeader.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using corvanel::fuzz::Finding;
namespace wav = corvanel::wav;

wav::TScanResult Scan(const std::vector<std::uint8_t>& file) {
    corvanel::TMemoryStream stream(file);
    return wav::ScanWavHeader(stream);
}

bool SameResult(const wav::TScanResult& a, const wav::TScanResult& b) {
    return a.Type == b.Type && a.SampleRate == b.SampleRate && a.Channels == b.Channels &&
           a.BitsPerSample == b.BitsPerSample && a.Layout.RiffOffset == b.Layout.RiffOffset &&
           a.Layout.DataSizeOffset == b.Layout.DataSizeOffset &&
           a.Layout.DataStartOffset == b.Layout.DataStartOffset &&
           a.Layout.FactCountOffset == b.Layout.FactCountOffset && a.Layout.BlockAlign == b.Layout.BlockAlign &&
           a.Layout.SamplesPerBlock == b.Layout.SamplesPerBlock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> original(data, data + size);
    const wav::TScanResult found = Scan(original);
    if (found.Type == corvanel::wtUnsupported) return 0;
    if (found.Type != corvanel::wtPCM && found.Type != corvanel::wtDVIADPCM) Finding("the scan gave a type it cannot extend");

    const wav::TWavLayout& layout = found.Layout;
    const auto length = static_cast<std::int64_t>(size);
    if (layout.Type != found.Type || layout.RiffOffset < 0 || layout.RiffOffset + 12 > layout.DataSizeOffset ||
        layout.DataSizeOffset + 4 != layout.DataStartOffset || layout.DataStartOffset > length ||
        (found.Type == corvanel::wtPCM) != (layout.FactCountOffset < 0) || layout.Ds64Offset != -1)
        Finding("the scan's offsets do not describe the file");

    // Appending some bytes and patching the sizes as the writer does.
    corvanel::fuzz::TChoices choices(data, size);
    std::vector<std::uint8_t> appended = original;
    appended.resize(size + choices.Next() % 4096, 0x5A);
    const std::vector<wav::TFieldWrite> patches =
        wav::SizePatches(layout, static_cast<std::int64_t>(appended.size()));
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const wav::TFieldWrite& p = patches[i];
        if (p.Width != 4 || p.Offset < 0 || p.Offset + p.Width > layout.DataStartOffset)
            Finding("a size patch lies outside the header");
        for (std::size_t j = 0; j < i; ++j) {
            if (p.Offset < patches[j].Offset + patches[j].Width && patches[j].Offset < p.Offset + p.Width)
                Finding("two size patches overlap");
        }
        corvanel::bytes::PutLE32(appended.data() + p.Offset, static_cast<std::uint32_t>(p.Value));
    }
    if (!SameResult(Scan(appended), found)) Finding("the patched file scans differently");
    return 0;
}
