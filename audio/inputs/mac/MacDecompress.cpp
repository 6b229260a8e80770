// The Monkey's Audio decompressor module: opens a file by name and hands out
// whole blocks of PCM, decoded by FFmpeg.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "audio/inputs/mac/MacApi.h"

using namespace corvanel;

struct TApeDecompressor {
    explicit TApeDecompressor(int fd) : File(fd) {}

    THandleStream File;
    std::unique_ptr<ff::TFfSource> Source;
    int Bits = 0;
    int Channels = 0;
    int SampleRate = 0;
    int BlockAlign = 0;
    std::int64_t TotalBlocks = 0;
    // Blocks in every frame but the last, 0 when the header could not tell.
    std::int64_t BlocksPerFrame = 0;
    std::int64_t Position = 0;  // next block decoded
    // Blocks still to drop after a seek, which decodes from the start of the
    // frame holding the target.
    std::int64_t Skip = 0;
    ff::TFrameView Pending;     // the part of the last frame not yet delivered
};

namespace {

std::int32_t ErrorOf(int averror) {
    if (averror == ff::kErrorLibraryMissing) return ape::apeErrorInitializingUnmac;
    return averror == AVERROR(ENOMEM) ? ape::apeErrorInsufficientMemory : ape::apeErrorInvalidInputFile;
}

// The blocks per frame that the file's header states, or that its version
// implies; 0 when the header cannot be read. Read with pread, so that the
// position the demuxer reads at stays where it is.
std::int64_t ReadBlocksPerFrame(int fd) {
    off_t at = 0;
    std::uint8_t id3[10];
    if (::pread(fd, id3, sizeof id3, 0) == static_cast<ssize_t>(sizeof id3) && std::memcmp(id3, "ID3", 3) == 0) {
        // A tag in front of the header, which FFmpeg passes over: a
        // syncsafe size, and a footer when flagged.
        const std::uint32_t size =
            (id3[6] & 0x7f) << 21 | (id3[7] & 0x7f) << 14 | (id3[8] & 0x7f) << 7 | (id3[9] & 0x7f);
        at = 10 + static_cast<off_t>(size) + ((id3[5] & 0x10) != 0 ? 10 : 0);
    }
    std::uint8_t head[12];
    if (::pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "MAC ", 4) != 0)
        return 0;
    const std::uint32_t version = bytes::GetLE16(head + 4);
    if (version >= 3980) {
        // The header follows the descriptor, whose length the descriptor states.
        std::uint8_t header[8];
        if (::pread(fd, header, sizeof header, at + static_cast<off_t>(bytes::GetLE32(head + 8))) !=
            static_cast<ssize_t>(sizeof header))
            return 0;
        return bytes::GetLE32(header + 4);
    }
    const std::uint32_t compression = bytes::GetLE16(head + 6);
    if (version >= 3950) return 73728 * 4;
    if (version >= 3900 || (version >= 3800 && compression >= 4000)) return 73728;
    return 9216;
}

std::int32_t Open(const char* fileName, std::unique_ptr<TApeDecompressor>& result) {
    if (fileName == nullptr) return ape::apeErrorInvalidFunctionParameter;
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ape::apeErrorInvalidInputFile;
    auto d = std::make_unique<TApeDecompressor>(fd);
    d->BlocksPerFrame = ReadBlocksPerFrame(fd);
    int r = ff::TFfSource::Open(d->File, "ape", d->Source);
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
    if (d->TotalBlocks < 0) return ape::apeErrorInvalidInputFile;
    r = d->Source->Select(0, true);
    if (r < 0) return r == AVERROR(ENOMEM) ? ape::apeErrorInsufficientMemory : ape::apeErrorInitializingUnmac;
    result = std::move(d);
    return ape::apeOk;
}

std::int32_t GetData(TApeDecompressor& d, std::uint8_t* buffer, std::int64_t blocks, std::int64_t& retrieved) {
    while (retrieved < blocks) {
        if (d.Pending.Count == 0) {
            const int r = d.Source->Next(d.Pending);
            if (r == AVERROR_EOF) {
                // Data that stops short of the length in the header is a damaged file.
                return d.Position < d.TotalBlocks ? ape::apeErrorIoRead : ape::apeOk;
            }
            if (r < 0) {
                d.Pending = {};
                return ape::apeErrorDecompressingFrame;
            }
        }
        if (d.Skip > 0) {
            const int dropped = static_cast<int>(std::min<std::int64_t>(d.Pending.Count, d.Skip));
            d.Pending.Offset += dropped;
            d.Pending.Count -= dropped;
            d.Skip -= dropped;
            d.Position += dropped;
            continue;
        }
        const int n = static_cast<int>(std::min<std::int64_t>(d.Pending.Count, blocks - retrieved));
        if (!ff::FrameToPcm({d.Pending.Frame, d.Pending.Offset, n}, d.Bits, buffer + retrieved * d.BlockAlign)) {
            d.Pending = {};
            return ape::apeErrorUnsupportedBitDepth;
        }
        d.Pending.Offset += n;
        d.Pending.Count -= n;
        retrieved += n;
        d.Position += n;
    }
    return ape::apeOk;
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
        case ape::apeInfoDataBytes:
            return handle->TotalBlocks * handle->BlockAlign;
        case ape::apeInfoLengthMs:
            return handle->TotalBlocks * 1000 / handle->SampleRate;
        default:
            return -1;
    }
}

CORVANEL_MODULE_EXPORT std::int32_t c_APEDecompress_Seek(TApeHandle handle, std::int64_t block) {
    if (handle == nullptr || block < 0 || block > handle->TotalBlocks) return ape::apeErrorInvalidFunctionParameter;
    handle->Pending = {};
    handle->Skip = 0;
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
