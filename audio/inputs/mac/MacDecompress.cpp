// The Monkey's Audio decompressor module: opens a file by name and hands out
// whole blocks of PCM, its container read here and its frames decoded by
// FFmpeg.

#include <fcntl.h>
#include <unistd.h>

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

struct TApeDecompressor {
    explicit TApeDecompressor(int fd) : File(fd) {}

    THandleStream File;
    std::unique_ptr<ff::TFfSource> Source;
    int Bits = 0;
    int Channels = 0;
    int SampleRate = 0;
    int BlockAlign = 0;
    std::int64_t TotalBlocks = 0;
    // Blocks in every frame but the last.
    std::int64_t BlocksPerFrame = 0;
    std::int64_t Position = 0;  // next block decoded
    std::int64_t DamagedAt = -1;  // see apeInfoDamagedBlock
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

std::int32_t Open(const char* fileName, std::unique_ptr<TApeDecompressor>& result) {
    if (fileName == nullptr) return ape::apeErrorInvalidFunctionParameter;
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ape::apeErrorInvalidInputFile;
    auto d = std::make_unique<TApeDecompressor>(fd);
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
    result = std::move(d);
    return ape::apeOk;
}

// Checks blocks of the pending frame that are not delivered.
std::int32_t CheckDropped(TApeDecompressor& d, int first, int count) {
    if (!d.Check.Checking() || count == 0) return ape::apeOk;
    d.Dropped.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(d.BlockAlign));
    if (!ff::FrameToPcm({d.Pending.Frame, first, count}, d.Bits, d.Dropped.data()))
        return ape::apeErrorUnsupportedBitDepth;
    return d.Check.Add(d.Dropped.data(), count, d.Dropped.size()) ? ape::apeOk : ape::apeErrorInvalidChecksum;
}

std::int32_t Decode(TApeDecompressor& d, std::uint8_t* buffer, std::int64_t blocks, std::int64_t& retrieved) {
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

std::int32_t GetData(TApeDecompressor& d, std::uint8_t* buffer, std::int64_t blocks, std::int64_t& retrieved) {
    const std::int32_t error = Decode(d, buffer, blocks, retrieved);
    if (error == ape::apeErrorInvalidChecksum || error == ape::apeErrorDecompressingFrame) {
        // Blocks of the damaged frame are never counted as retrieved, so the
        // position lies inside it.
        d.DamagedAt = d.BlocksPerFrame > 0 ? d.Position - d.Position % d.BlocksPerFrame : d.Position;
    }
    return error;
}

}  // namespace

CORVANEL_MODULE_EXPORT TApeHandle c_APEDecompress_Create(const char* fileName, std::int32_t* errorCode) {
    std::int32_t error;
    std::unique_ptr<TApeDecompressor> d;
    try {
        error = Open(fileName, d);
    } catch (const std::bad_alloc&) {
        error = ape::apeErrorInsufficientMemory;
    } catch (...) {
        error = ape::apeErrorInvalidInputFile;
    }
    if (errorCode != nullptr) *errorCode = error;
    return error == ape::apeOk ? d.release() : nullptr;
}

CORVANEL_MODULE_EXPORT void c_APEDecompress_Destroy(TApeHandle handle) {
    delete handle;
}

CORVANEL_MODULE_EXPORT std::int32_t c_APEDecompress_GetData(TApeHandle handle, std::uint8_t* buffer, std::int64_t blocks,
                                                      std::int64_t* retrieved) {
    std::int64_t got = 0;
    std::int32_t error = ape::apeOk;
    if (handle == nullptr || buffer == nullptr || blocks < 0) {
        error = ape::apeErrorInvalidFunctionParameter;
    } else {
        try {
            error = GetData(*handle, buffer, blocks, got);
        } catch (const std::bad_alloc&) {
            error = ape::apeErrorInsufficientMemory;
        }
    }
    if (retrieved != nullptr) *retrieved = got;
    return error;
}

CORVANEL_MODULE_EXPORT std::int64_t c_APEDecompress_GetInfo(TApeHandle handle, std::int32_t item, std::int64_t, std::int64_t) {
    if (handle == nullptr) return -1;
    switch (item) {
        case ape::apeInfoSampleRate:
            return handle->SampleRate;
        case ape::apeInfoBitsPerSample:
            return handle->Bits;
        case ape::apeInfoChannels:
            return handle->Channels;
        case ape::apeInfoBlocksPerFrame:
            return handle->BlocksPerFrame;
        case ape::apeInfoDataBytes:
            return handle->TotalBlocks * handle->BlockAlign;
        case ape::apeInfoLengthMs:
            return handle->SampleRate > 0 ? handle->TotalBlocks * 1000 / handle->SampleRate : 0;
        case ape::apeInfoDamagedBlock:
            return handle->DamagedAt;
        default:
            return -1;
    }
}

CORVANEL_MODULE_EXPORT std::int32_t c_APEDecompress_Seek(TApeHandle handle, std::int64_t block) {
    if (handle == nullptr || block < 0 || block > handle->TotalBlocks) return ape::apeErrorInvalidFunctionParameter;
    handle->Pending = {};
    handle->Skip = 0;
    handle->Check.Stop();
    // FFmpeg hands a frame out in pieces of which only the first is placed
    // in time: a seek past the first piece would land at the start of a
    // later one. So decoding starts at the frame's first block, which is
    // placed, and the blocks before the target are dropped here. The end
    // itself is reached through the last frame.
    const std::int64_t anchor = block == handle->TotalBlocks && block > 0 ? block - 1 : block;
    const std::int64_t frameStart =
        handle->BlocksPerFrame > 0 ? anchor - anchor % handle->BlocksPerFrame : 0;
    if (handle->Source->SeekToSample(frameStart) < 0) return ape::apeErrorIoRead;
    handle->Position = frameStart;
    handle->Skip = block - frameStart;
    return ape::apeOk;
}
