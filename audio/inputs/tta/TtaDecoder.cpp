// The TTA decoder module: decodes a TTA file read through the caller's
// stream, its container read here and its frames decoded by FFmpeg.

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "audio/inputs/module/ModuleSide.h"
#include "audio/inputs/tta/TtaApi.h"
#include "audio/inputs/tta/TtaPackets.h"

using namespace corvanel;

struct TModuleDecoderObject {
    explicit TModuleDecoderObject(const TModuleStream& stream) : File(stream) {}

    module::TCallerStream File;
    std::unique_ptr<ff::TFfSource> Source;
    TModuleFormat Format{};
    // Sample frames written so far, counted from the file's start.
    std::int64_t Delivered = 0;
    // What is left of the last decoded frame.
    ff::TFrameView Pending;
};

namespace {

const std::string kOpenFailure = "Unable to open TrueAudio-file! Error: \"";
const std::string kBlockFailure = "Unable to get data block from TrueAudio-file! Error: \"";

std::string AvText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    return ff::ErrorText(averror, text);
}

// A failure while the stream could not be read is the system's, whatever
// the decoder made of the bytes it did not get.
std::int32_t Failed(TModuleDecoderObject& d, TModuleError* error, const std::string& prefix, const std::string& reason) {
    if (d.File.SystemError() != 0) return module::Fail(error, mcFailed, prefix + "read error\"", d.File.SystemError());
    return module::Fail(error, mcFailed, prefix + reason + "\"");
}

// A frame ends with the CRC-32 of the bytes before it.
bool FrameIntact(const std::uint8_t* data, std::size_t size) {
    return size >= 4 && ff::Crc32(0, data, size - 4) == bytes::GetLE32(data + size - 4);
}

// Decodes the next frame into d.Pending: mcOk (an empty view at the end) or a failure.
std::int32_t NextFrame(TModuleDecoderObject& d, TModuleError* error, const std::string& prefix) {
    const int r = d.Source->Next(d.Pending);
    if (r == 0) return mcOk;
    d.Pending = {};
    // Short of the header's length, the caller sees the early end by its count.
    if (r == AVERROR_EOF && d.File.SystemError() == 0) return mcOk;
    if (r == AVERROR_EOF || d.File.SystemError() != 0) return Failed(d, error, prefix, AvText(r));
    // A frame refused by its CRC, or one the decoder cannot read. Frames
    // are delivered whole, so what was delivered ends on one unless a seek
    // landed inside it.
    const std::int64_t frameStart = d.Delivered - d.Delivered % d.Format.FrameLength;
    return module::Fail(error, mcDamaged, prefix + "damaged frame: " + AvText(r) + "\"", 0, frameStart);
}

std::int32_t Open(const TModuleStream& stream, std::unique_ptr<TModuleDecoderObject>& result, TModuleError* error) {
    auto d = std::make_unique<TModuleDecoderObject>(stream);
    int r = ff::TFfSource::Open(std::make_unique<TTtaPackets>(d->File), d->Source);
    if (r == ff::kErrorLibraryMissing)
        return module::Fail(error, mcFailed, kOpenFailure + AvText(r) + "\"", module::LoaderError());
    if (r < 0) return Failed(*d, error, kOpenFailure, AvText(r));
    if (d->Source->AudioStreamCount() == 0) return Failed(*d, error, kOpenFailure, "no audio in the file");
    const AVCodecParameters& p = d->Source->Parameters(0);
    TModuleFormat& format = d->Format;
    format.Channels = p.ch_layout.nb_channels;
    format.SampleRate = p.sample_rate;
    format.Bits = d->Source->SourceBits(0);
    if (format.Bits != 8 && format.Bits != 16 && format.Bits != 24)
        return Failed(*d, error, kOpenFailure, "unsupported sample depth");
    format.FrameLength = std::max<std::int64_t>(1, TtaFrameLength(static_cast<std::uint32_t>(format.SampleRate)));
    const std::int64_t length = d->Source->DurationSamples(0);
    format.Samples = length <= std::numeric_limits<std::int32_t>::max() ? std::max<std::int64_t>(length, -1) : -1;
    r = d->Source->Select(0, FrameIntact);
    if (r < 0) return Failed(*d, error, kOpenFailure, AvText(r));
    // The first frame is decoded now, so that a file whose audio cannot be
    // read fails to open.
    const std::int32_t first = NextFrame(*d, error, kOpenFailure);
    if (first != mcOk) return first;
    result = std::move(d);
    return module::Succeed(error);
}

std::int32_t Read(TModuleDecoderObject& d, std::uint8_t* buffer, std::int64_t frames, std::int64_t& written,
                  TModuleError* error) {
    const std::int64_t frameBytes = std::int64_t{d.Format.Bits / 8} * d.Format.Channels;
    while (written < frames) {
        if (d.Pending.Count == 0) {
            const std::int32_t r = NextFrame(d, error, kBlockFailure);
            if (r != mcOk) return r;
            if (d.Pending.Count == 0) break;
        }
        const int n = static_cast<int>(std::min<std::int64_t>(d.Pending.Count, frames - written));
        if (!ff::FrameToPcm({d.Pending.Frame, d.Pending.Offset, n}, d.Format.Bits, buffer + written * frameBytes))
            return module::Fail(error, mcFailed, kBlockFailure + "unsupported sample format\"");
        d.Pending.Offset += n;
        d.Pending.Count -= n;
        d.Delivered += n;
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
        return module::Fail(error, mcFailed, "Unable to seek in TrueAudio-file! Error: \"invalid argument\"");
    decoder->File.Forget();
    return module::Guarded(error, "Unable to seek in TrueAudio-file! Error: \"internal error\"", [&] {
        // A TTA frame is one packet decoded whole and placed by its
        // timestamp, so the source can drop the samples before the target.
        decoder->Pending = {};
        const int r = decoder->Source->SeekToSample(sample);
        if (r < 0) return Failed(*decoder, error, "Unable to seek in TrueAudio-file! Error: \"", AvText(r));
        decoder->Delivered = sample;
        return module::Succeed(error);
    });
}
