// The Monkey's Audio decompressor module: opens a file by name and hands out
// whole blocks of PCM, decoded by FFmpeg.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "audio/inputs/PcmPacking.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "audio/inputs/mac/MacApi.h"

#define CORVANEL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace corvanel;

struct TApeDecompressor {
    explicit TApeDecompressor(int fd) : File(fd, true) {}

    ff::TFdSource File;
    std::unique_ptr<ff::TFfSource> Source;
    int Bits = 0;
    int Channels = 0;
    int SampleRate = 0;
    int BlockAlign = 0;
    std::int64_t TotalBlocks = 0;
    std::int64_t Position = 0;  // next block GetData delivers
    ff::TFrameView Pending;     // the part of the last frame not yet delivered
    std::vector<std::int32_t> Values;
};

namespace {

std::int32_t ErrorOf(int averror) {
    if (averror == ff::ErrorLibraryMissing) return ape::apeErrorInitializingUnmac;
    return averror == AVERROR(ENOMEM) ? ape::apeErrorInsufficientMemory : ape::apeErrorInvalidInputFile;
}

std::int32_t Open(const char* fileName, std::unique_ptr<TApeDecompressor>& result) {
    if (fileName == nullptr) return ape::apeErrorInvalidFunctionParameter;
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ape::apeErrorInvalidInputFile;
    auto d = std::make_unique<TApeDecompressor>(fd);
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
        const int n = static_cast<int>(std::min<std::int64_t>(d.Pending.Count, blocks - retrieved));
        d.Values.resize(static_cast<std::size_t>(n) * d.Channels);
        if (!ff::FrameToInt32({d.Pending.Frame, d.Pending.Offset, n}, d.Bits, d.Values.data())) {
            d.Pending = {};
            return ape::apeErrorUnsupportedBitDepth;
        }
        pcm::PackInterleaved(d.Values.data(), d.Values.size(), static_cast<unsigned>(d.Bits / 8),
                             buffer + retrieved * d.BlockAlign);
        d.Pending.Offset += n;
        d.Pending.Count -= n;
        retrieved += n;
        d.Position += n;
    }
    return ape::apeOk;
}

}  // namespace

CORVANEL_EXPORT TApeHandle c_APEDecompress_Create(const char* fileName, std::int32_t* errorCode) {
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

CORVANEL_EXPORT void c_APEDecompress_Destroy(TApeHandle handle) {
    delete handle;
}

CORVANEL_EXPORT std::int32_t c_APEDecompress_GetData(TApeHandle handle, std::uint8_t* buffer, std::int64_t blocks,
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

CORVANEL_EXPORT std::int64_t c_APEDecompress_GetInfo(TApeHandle handle, std::int32_t item, std::int64_t, std::int64_t) {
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

CORVANEL_EXPORT std::int32_t c_APEDecompress_Seek(TApeHandle handle, std::int64_t block) {
    if (handle == nullptr || block < 0 || block > handle->TotalBlocks) return ape::apeErrorInvalidFunctionParameter;
    handle->Pending = {};
    if (handle->Source->SeekToSample(block) < 0) return ape::apeErrorIoRead;
    handle->Position = block;
    return ape::apeOk;
}
