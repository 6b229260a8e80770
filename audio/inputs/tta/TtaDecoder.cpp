// The TTA decoder module: decodes a TTA file read through the caller's
// stream, its container and its frames both read here (TtaPackets, TtaFrames):
// no codec library is loaded for it.

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/PcmPacking.h"
#include "audio/inputs/module/ModuleSide.h"
#include "audio/inputs/tta/TtaApi.h"
#include "audio/inputs/tta/TtaFrames.h"
#include "audio/inputs/tta/TtaPackets.h"

using namespace corvanel;

struct TModuleDecoderObject {
    explicit TModuleDecoderObject(const TModuleStream& stream) : File(stream), Packets(File) {}

    module::TCallerStream File;
    TTtaPackets Packets;
    TModuleFormat Format{};
    // The frame to decode next.
    std::size_t Next = 0;
    // Sample frames of the next frame decoded that a seek passes over.
    std::int64_t Skip = 0;
    // The frame last read, and its decoded values, interleaved; what of them
    // is not yet delivered starts at sample frame Offset.
    std::vector<std::uint8_t> Coded;
    std::vector<std::int32_t> Values;
    std::size_t Decoded = std::numeric_limits<std::size_t>::max();
    std::int64_t Offset = 0;
    std::int64_t Count = 0;
};

namespace {

const std::string kOpenFailure = "Unable to open TrueAudio-file! Error: \"";
const std::string kBlockFailure = "Unable to get data block from TrueAudio-file! Error: \"";
const std::string kSeekFailure = "Unable to seek in TrueAudio-file! Error: \"";
// The texts FFmpeg gave when it read these files, which users may know.
const std::string kInvalidData = "Invalid data found when processing input";

// A failure while the stream could not be read is the system's, whatever
// the bytes read made of the file.
std::int32_t Failed(TModuleDecoderObject& d, TModuleError* error, const std::string& prefix, const std::string& reason) {
    if (d.File.SystemError() != 0) return module::Fail(error, mcFailed, prefix + "read error\"", d.File.SystemError());
    return module::Fail(error, mcFailed, prefix + reason + "\"");
}

// A frame ends with the CRC-32 of the bytes before it.
bool FrameIntact(const std::uint8_t* data, std::size_t size) {
    return size >= 4 && crc32_z(0, data, size - 4) == bytes::GetLE32(data + size - 4);
}

// Decodes the next frame into d.Values: mcOk (nothing more to deliver at
// the end, also at an early one) or a failure.
std::int32_t NextFrame(TModuleDecoderObject& d, TModuleError* error, const std::string& prefix) {
    d.Offset = d.Count = 0;
    d.Decoded = std::numeric_limits<std::size_t>::max();
    for (; d.Next < d.Packets.FrameCount(); ++d.Next) {
        const std::int64_t samples = d.Packets.FrameSamples(d.Next);
        if (d.Skip >= samples) {  // after a seek to the end
            d.Skip -= samples;
            continue;
        }
        if (!d.Packets.ReadFrame(d.Next, d.Coded, tta::kFramePadding)) {
            // Short of the header's length, the caller sees the early end by its count.
            if (d.File.SystemError() != 0) return Failed(d, error, prefix, "read error");
            d.Next = d.Packets.FrameCount();
            return mcOk;
        }
        const std::size_t size = d.Coded.size() - tta::kFramePadding;
        const auto channels = static_cast<unsigned>(d.Format.Channels);
        const std::int64_t frameStart = static_cast<std::int64_t>(d.Next) * d.Format.FrameLength;
        if (!FrameIntact(d.Coded.data(), size))
            return module::Fail(error, mcDamaged, prefix + "damaged frame: CRC mismatch\"", 0, frameStart);
        // A frame too short for its samples fails before they are given room.
        const auto count = static_cast<std::size_t>(samples) * channels;
        if (count > (size - 4) * 8)
            return module::Fail(error, mcDamaged, prefix + "damaged frame: " + kInvalidData + "\"", 0, frameStart);
        // Exactly the room asked for: a vector's growth could double it.
        if (d.Values.size() < count) d.Values.assign(count, 0);
        const tta::TFrame frame{d.Coded.data(), size - 4, static_cast<std::size_t>(samples), d.Values.data()};
        if (!tta::DecodeFrame(frame, channels, static_cast<unsigned>(d.Format.Bits / 8)))
            return module::Fail(error, mcDamaged, prefix + "damaged frame: " + kInvalidData + "\"", 0, frameStart);
        d.Decoded = d.Next++;
        d.Offset = d.Skip;
        d.Count = samples - d.Skip;
        d.Skip = 0;
        return mcOk;
    }
    return mcOk;
}

std::int32_t Open(const TModuleStream& stream, std::unique_ptr<TModuleDecoderObject>& result, TModuleError* error) {
    auto d = std::make_unique<TModuleDecoderObject>(stream);
    TTtaHeader header;
    if (!d->Packets.ReadHeader(header)) return Failed(*d, error, kOpenFailure, kInvalidData);
    TModuleFormat& format = d->Format;
    format.Channels = header.Channels;
    format.SampleRate = static_cast<std::int32_t>(header.SampleRate);
    format.Bits = header.Bits;
    if (format.Bits != 8 && format.Bits != 16 && format.Bits != 24)
        return Failed(*d, error, kOpenFailure, "unsupported sample depth");
    if (header.Format == 2) return Failed(*d, error, kOpenFailure, "the file is encrypted, which is not supported");
    // 0 is no format of the encoder's, but FFmpeg read such files as plain ones.
    if (header.Format > 2 || header.Channels == 0 || header.Channels > tta::kMaxChannels)
        return Failed(*d, error, kOpenFailure, kInvalidData);
    format.FrameLength = std::max<std::int64_t>(1, d->Packets.FrameLength());
    format.Samples = header.Length <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                         ? std::int64_t{header.Length}
                         : -1;
    // The first frame is decoded now, so that a file whose audio cannot be
    // read fails to open.
    const std::int32_t first = NextFrame(*d, error, kOpenFailure);
    if (first != mcOk) return first;
    result = std::move(d);
    return module::Succeed(error);
}

std::int32_t Read(TModuleDecoderObject& d, std::uint8_t* buffer, std::int64_t frames, std::int64_t& written,
                  TModuleError* error) {
    const auto channels = static_cast<std::size_t>(d.Format.Channels);
    const auto width = static_cast<unsigned>(d.Format.Bits / 8);
    while (written < frames) {
        if (d.Count == 0) {
            const std::int32_t r = NextFrame(d, error, kBlockFailure);
            if (r != mcOk) return r;
            if (d.Count == 0) break;
        }
        const std::int64_t n = std::min(d.Count, frames - written);
        pcm::PackInterleaved(d.Values.data() + d.Offset * static_cast<std::int64_t>(channels),
                             static_cast<std::size_t>(n) * channels, width,
                             buffer + written * static_cast<std::int64_t>(channels * width));
        d.Offset += n;
        d.Count -= n;
        written += n;
    }
    return module::Succeed(error);
}

}  // namespace

CORVANEL_MODULE_EXPORT std::int32_t TTADecoder_Open(const TModuleStream* stream, TModuleHandle* decoder,
                                                    TModuleError* error) {
    if (stream == nullptr || decoder == nullptr) return module::Fail(error, mcFailed, kOpenFailure + "invalid argument\"");
    *decoder = nullptr;
    return module::Guarded(error, kOpenFailure + "internal error\"", [&] {
        std::unique_ptr<TModuleDecoderObject> d;
        const std::int32_t r = Open(*stream, d, error);
        if (r == mcOk) *decoder = d.release();
        return r;
    });
}

CORVANEL_MODULE_EXPORT void TTADecoder_Close(TModuleHandle decoder) {
    delete decoder;
}

CORVANEL_MODULE_EXPORT std::int32_t TTADecoder_GetFormat(TModuleHandle decoder, TModuleFormat* format,
                                                         TModuleError* error) {
    if (decoder == nullptr || format == nullptr) return module::Fail(error, mcFailed, kBlockFailure + "invalid argument\"");
    *format = decoder->Format;
    return module::Succeed(error);
}

CORVANEL_MODULE_EXPORT std::int32_t TTADecoder_Read(TModuleHandle decoder, std::uint8_t* buffer, std::int64_t frames,
                                                    std::int64_t* written, TModuleError* error) {
    if (written != nullptr) *written = 0;
    if (decoder == nullptr || buffer == nullptr || written == nullptr || frames < 0)
        return module::Fail(error, mcFailed, kBlockFailure + "invalid argument\"");
    decoder->File.Forget();
    return module::Guarded(error, kBlockFailure + "internal error\"",
                           [&] { return Read(*decoder, buffer, frames, *written, error); });
}

CORVANEL_MODULE_EXPORT std::int32_t TTADecoder_Seek(TModuleHandle decoder, std::int64_t sample, TModuleError* error) {
    if (decoder == nullptr || sample < 0 || (decoder->Format.Samples >= 0 && sample > decoder->Format.Samples))
        return module::Fail(error, mcFailed, kSeekFailure + "invalid argument\"");
    decoder->File.Forget();
    // Frames decode independently: the one holding the sample is decoded
    // next, and the samples in it before the target are passed over.
    TModuleDecoderObject& d = *decoder;
    const std::int64_t length = d.Format.FrameLength;
    const auto frame = static_cast<std::size_t>(sample / length);
    // A seek into the frame decoded last, as the one the opening decodes,
    // takes its samples again.
    if (frame == d.Decoded) {
        d.Offset = sample % length;
        d.Count = d.Packets.FrameSamples(frame) - d.Offset;
        d.Next = frame + 1;
        d.Skip = 0;
        return module::Succeed(error);
    }
    d.Next = frame;
    d.Skip = sample % length;
    d.Offset = d.Count = 0;
    return module::Succeed(error);
}
