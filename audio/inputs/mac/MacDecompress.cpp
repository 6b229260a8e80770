// The Monkey's Audio decompressor module: reads a file through the caller's
// stream and hands out whole blocks of PCM, its container read here and its
// frames decoded by FFmpeg.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "audio/inputs/mac/ApePackets.h"
#include "audio/inputs/mac/MacApi.h"
#include "audio/inputs/module/ModuleSide.h"

using namespace corvanel;

namespace {

// Each frame of a file from version 3.90 on begins with a CRC of the PCM of
// all its blocks, interleaved at the file's own depth: exactly what GetData
// writes. FFmpeg's own check of it calls its CRC routine once per sample (7 %
// of the decoding time) and only logs a mismatch, so the check is made here,
// over the PCM as it is written.
class TFrameCheck {
public:
    // Whether the file's frames carry a CRC at all.
    bool Enabled = false;

    // A frame's first piece: reads the CRC from its packet (`head`), which
    // the demuxer starts with the frame's block count and the offset of the
    // frame in the 32-bit words that follow, whose bytes the decoder reverses.
    void Begin(std::span<const std::uint8_t> head) {
        Active = false;
        if (!Enabled || head.size() < 8) return;
        const std::uint32_t offset = bytes::GetLE32(head.data() + 4);
        if (offset > 3 || head.size() < 12 + offset) return;
        const auto reversed = [&](std::size_t k) { return head[(k & ~std::size_t{3}) + 3 - (k & 3)]; };
        std::uint32_t crc = 0;
        for (std::size_t k = 8 + offset; k < 12 + offset; ++k) crc = crc << 8 | reversed(k);
        // The top bit says that frame flags follow.
        Expected = crc & 0x7FFFFFFF;
        BlocksLeft = bytes::GetLE32(head.data());
        Crc = 0;
        Active = true;
    }

    // Takes the next `blocks` blocks of the frame as `pcm`; false when they
    // end the frame and its CRC does not match, or the frame has fewer.
    bool Add(const std::uint8_t* pcm, std::int64_t blocks, std::size_t bytes) {
        if (!Active) return true;
        if (blocks > BlocksLeft) {
            Active = false;
            return false;
        }
        Crc = ff::Crc32(Crc, pcm, bytes);
        BlocksLeft -= blocks;
        if (BlocksLeft > 0) return true;
        Active = false;
        // The file keeps the CRC's top 31 bits.
        return Crc >> 1 == Expected;
    }

    void Stop() { Active = false; }
    bool Checking() const { return Active; }

private:
    bool Active = false;
    std::uint32_t Expected = 0;
    std::uint32_t Crc = 0;
    std::int64_t BlocksLeft = 0;
};

}  // namespace

struct TModuleDecoderObject {
    explicit TModuleDecoderObject(const TModuleStream& stream) : File(stream) {}

    module::TCallerStream File;
    std::unique_ptr<ff::TFfSource> Source;
    int Bits = 0;
    int Channels = 0;
    int SampleRate = 0;
    int BlockAlign = 0;
    std::int64_t TotalBlocks = 0;
    // Blocks in every frame but the last.
    std::int64_t BlocksPerFrame = 0;
    std::int64_t Position = 0;  // next block decoded
    // The first block of the frame the last GetData found damaged.
    std::int64_t DamagedAt = -1;
    // Blocks still to drop after a seek, which decodes from the start of the
    // frame holding the target.
    std::int64_t Skip = 0;
    ff::TFrameView Pending;     // the part of the last frame not yet delivered
    TFrameCheck Check;
    // The PCM of blocks that are checked but not delivered (before a seek target).
    std::vector<std::uint8_t> Dropped;
};

namespace {

std::int32_t ErrorOf(int averror) {
    if (averror == ff::kErrorLibraryMissing) return ape::apeErrorInitializingUnmac;
    if (averror == kErrorLengthMismatch) return ape::apeErrorLengthMismatch;
    return averror == AVERROR(ENOMEM) ? ape::apeErrorInsufficientMemory : ape::apeErrorInvalidInputFile;
}

std::int32_t Open(std::unique_ptr<TModuleDecoderObject>& d) {
    auto packets = std::make_unique<TApePackets>(d->File);
    // Valid while the source that owns it is.
    const TApePackets* container = packets.get();
    int r = ff::TFfSource::Open(std::move(packets), d->Source);
    if (r == kErrorOlderLayout) {
        container = nullptr;
        if (d->File.Seek(0, TSeekOrigin::soBeginning) != 0) return ape::apeErrorIoRead;
        r = ff::TFfSource::Open(d->File, "ape", d->Source);
    }
    if (r < 0) return ErrorOf(r);
    if (d->Source->AudioStreamCount() == 0) return ape::apeErrorInvalidInputFile;
    const AVCodecParameters& p = d->Source->Parameters(0);
    d->Bits = d->Source->SourceBits(0);
    d->Channels = p.ch_layout.nb_channels;
    d->SampleRate = p.sample_rate;
    if (d->Bits != 8 && d->Bits != 16 && d->Bits != 24) return ape::apeErrorUnsupportedBitDepth;
    // Frames are counted in 16 bits by the inputs.
    if (d->Channels < 1 || d->Channels > 32) return ape::apeErrorUnsupportedChannelCount;
    d->BlockAlign = d->Bits / 8 * d->Channels;
    d->TotalBlocks = d->Source->DurationSamples(0);
    // More than our own container reader lets a header state (FFmpeg's may
    // allow more): the counts in bytes and milliseconds stay inside 64 bits.
    constexpr std::int64_t kMaxBlocks = std::int64_t{1} << 47;
    if (d->TotalBlocks < 0 || d->TotalBlocks > kMaxBlocks) return ape::apeErrorInvalidInputFile;
    // The container reader passes the file's version and compression level
    // on in the codec's first bytes.
    const bool described = p.extradata != nullptr && p.extradata_size >= 4;
    const std::uint32_t version = described ? bytes::GetLE16(p.extradata) : 0;
    d->Check.Enabled = version >= 3900;
    d->BlocksPerFrame = container != nullptr ? container->BlocksPerFrame()
                        : described        ? TApePackets::OlderBlocksPerFrame(version, bytes::GetLE16(p.extradata + 2))
                                           : 0;
    r = d->Source->Select(0);
    if (r < 0) return r == AVERROR(ENOMEM) ? ape::apeErrorInsufficientMemory : ape::apeErrorInitializingUnmac;
    return ape::apeOk;
}

// Checks blocks of the pending frame that are not delivered.
std::int32_t CheckDropped(TModuleDecoderObject& d, int first, int count) {
    if (!d.Check.Checking() || count == 0) return ape::apeOk;
    d.Dropped.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(d.BlockAlign));
    if (!ff::FrameToPcm({d.Pending.Frame, first, count}, d.Bits, d.Dropped.data()))
        return ape::apeErrorUnsupportedBitDepth;
    return d.Check.Add(d.Dropped.data(), count, d.Dropped.size()) ? ape::apeOk : ape::apeErrorInvalidChecksum;
}

std::int32_t Decode(TModuleDecoderObject& d, std::uint8_t* buffer, std::int64_t blocks, std::int64_t& retrieved) {
    while (retrieved < blocks) {
        if (d.Pending.Count == 0) {
            const int r = d.Source->Next(d.Pending);
            // Short of the header's length, the caller sees the early end by its count.
            if (r == AVERROR_EOF) return ape::apeOk;
            if (r < 0) {
                d.Pending = {};
                d.Check.Stop();
                return ape::apeErrorDecompressingFrame;
            }
            if (d.Pending.FirstOfPacket) d.Check.Begin(d.Source->PacketHead());
            // Blocks the source cut from the front still count in the frame's CRC.
            if (const std::int32_t e = CheckDropped(d, 0, d.Pending.Offset); e != ape::apeOk) return e;
        }
        if (d.Skip > 0) {
            const int dropped = static_cast<int>(std::min<std::int64_t>(d.Pending.Count, d.Skip));
            if (const std::int32_t e = CheckDropped(d, d.Pending.Offset, dropped); e != ape::apeOk) return e;
            d.Pending.Offset += dropped;
            d.Pending.Count -= dropped;
            d.Skip -= dropped;
            d.Position += dropped;
            continue;
        }
        const int n = static_cast<int>(std::min<std::int64_t>(d.Pending.Count, blocks - retrieved));
        std::uint8_t* out = buffer + retrieved * d.BlockAlign;
        if (!ff::FrameToPcm({d.Pending.Frame, d.Pending.Offset, n}, d.Bits, out)) {
            d.Pending = {};
            return ape::apeErrorUnsupportedBitDepth;
        }
        d.Pending.Offset += n;
        d.Pending.Count -= n;
        // The blocks that show their frame damaged are not counted as retrieved.
        if (!d.Check.Add(out, n, static_cast<std::size_t>(n) * static_cast<std::size_t>(d.BlockAlign)))
            return ape::apeErrorInvalidChecksum;
        retrieved += n;
        d.Position += n;
    }
    return ape::apeOk;
}

std::int32_t GetData(TModuleDecoderObject& d, std::uint8_t* buffer, std::int64_t blocks, std::int64_t& retrieved) {
    const std::int32_t error = Decode(d, buffer, blocks, retrieved);
    if (error == ape::apeErrorInvalidChecksum || error == ape::apeErrorDecompressingFrame) {
        // Blocks of the damaged frame are never counted as retrieved, so the
        // position lies inside it.
        d.DamagedAt = d.BlocksPerFrame > 0 ? d.Position - d.Position % d.BlocksPerFrame : d.Position;
    }
    return error;
}

// The boundary's form of one of the codes above. A code met while the
// stream could not be read is the system's failure, whatever the decoder
// made of the bytes it did not get.
std::int32_t Report(TModuleDecoderObject* d, std::int32_t code, TModuleError* error) {
    if (d != nullptr && d->File.SystemError() != 0)
        return module::Fail(error, mcFailed, APEErrorMessage(ape::apeErrorIoRead), d->File.SystemError());
    if (code == ape::apeOk) return module::Succeed(error);
    if (d != nullptr && d->DamagedAt >= 0 &&
        (code == ape::apeErrorInvalidChecksum || code == ape::apeErrorDecompressingFrame))
        return module::Fail(error, mcDamaged, APEErrorMessage(code), 0, d->DamagedAt);
    const int systemError = code == ape::apeErrorInsufficientMemory ? ENOMEM
                            : code == ape::apeErrorInitializingUnmac ? module::LoaderError()
                                                                      : 0;
    return module::Fail(error, mcFailed, APEErrorMessage(code), systemError);
}

// Runs one call's body, which answers one of the codes above.
template <typename Body>
std::int32_t Guarded(TModuleDecoderObject* d, TModuleError* error, std::int32_t failure, Body body) noexcept {
    return module::Guarded(error, APEErrorMessage(failure), [&] {
        std::int32_t code;
        try {
            code = body();
        } catch (const std::bad_alloc&) {
            code = ape::apeErrorInsufficientMemory;
        }
        return Report(d, code, error);
    });
}

}  // namespace

CORVANEL_MODULE_EXPORT std::int32_t APEDecoder_Open(const TModuleStream* stream, TModuleHandle* decoder,
                                                    TModuleError* error) {
    if (stream == nullptr || decoder == nullptr) return Report(nullptr, ape::apeErrorInvalidFunctionParameter, error);
    *decoder = nullptr;
    std::unique_ptr<TModuleDecoderObject> d;
    try {
        d = std::make_unique<TModuleDecoderObject>(*stream);
    } catch (...) {
        return Report(nullptr, ape::apeErrorInsufficientMemory, error);
    }
    const std::int32_t r = Guarded(d.get(), error, ape::apeErrorInvalidInputFile, [&] { return Open(d); });
    if (r == mcOk) *decoder = d.release();
    return r;
}

CORVANEL_MODULE_EXPORT void APEDecoder_Close(TModuleHandle decoder) {
    delete decoder;
}

CORVANEL_MODULE_EXPORT std::int32_t APEDecoder_GetFormat(TModuleHandle decoder, TModuleFormat* format,
                                                         TModuleError* error) {
    if (decoder == nullptr || format == nullptr) return Report(nullptr, ape::apeErrorInvalidFunctionParameter, error);
    *format = TModuleFormat{decoder->Channels, decoder->Bits, decoder->SampleRate, decoder->TotalBlocks,
                            std::max<std::int64_t>(1, decoder->BlocksPerFrame)};
    return module::Succeed(error);
}

CORVANEL_MODULE_EXPORT std::int32_t APEDecoder_Read(TModuleHandle decoder, std::uint8_t* buffer, std::int64_t frames,
                                                    std::int64_t* written, TModuleError* error) {
    if (written != nullptr) *written = 0;
    if (decoder == nullptr || buffer == nullptr || written == nullptr || frames < 0)
        return Report(nullptr, ape::apeErrorInvalidFunctionParameter, error);
    decoder->File.Forget();
    return Guarded(decoder, error, ape::apeErrorDecompressingFrame,
                   [&] { return GetData(*decoder, buffer, frames, *written); });
}

CORVANEL_MODULE_EXPORT std::int32_t APEDecoder_Seek(TModuleHandle decoder, std::int64_t block, TModuleError* error) {
    if (decoder == nullptr || block < 0 || block > decoder->TotalBlocks)
        return Report(nullptr, ape::apeErrorInvalidFunctionParameter, error);
    decoder->File.Forget();
    return Guarded(decoder, error, ape::apeErrorIoRead, [&]() -> std::int32_t {
        TModuleDecoderObject& d = *decoder;
        d.Pending = {};
        d.Skip = 0;
        d.Check.Stop();
        // FFmpeg hands a frame out in pieces of which only the first is
        // placed in time: a seek past the first piece would land at the start
        // of a later one. So decoding starts at the frame's first block,
        // which is placed, and the blocks before the target are dropped here.
        // The end itself is reached through the last frame.
        const std::int64_t anchor = block == d.TotalBlocks && block > 0 ? block - 1 : block;
        const std::int64_t frameStart = d.BlocksPerFrame > 0 ? anchor - anchor % d.BlocksPerFrame : 0;
        if (d.Source->SeekToSample(frameStart) < 0) return ape::apeErrorIoRead;
        d.Position = frameStart;
        d.Skip = block - frameStart;
        return ape::apeOk;
    });
}

