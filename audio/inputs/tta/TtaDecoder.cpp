// The TTA decoder module: decodes a TTA file read through a file descriptor
// the caller owns, with FFmpeg, into blocks of signed sample values.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "audio/inputs/tta/TtaApi.h"
#include "audio/inputs/tta/TtaPackets.h"

using namespace corvanel;

struct TTtaDecoderObject {
    explicit TTtaDecoderObject(int fd) : File(fd, THandleOwnership::hoBorrowed) {}

    THandleStream File;
    std::unique_ptr<ff::TFfSource> Source;
    std::int32_t Channels = 0;
    std::int32_t Bits = 0;
    std::int32_t SampleRate = 0;
    std::int32_t DataLength = -1;
    std::int64_t FrameLength = 1;
    std::int64_t Delivered = 0;
    // The last block failed on a damaged frame.
    bool Damaged = false;
    std::vector<std::uint8_t> Pcm;
    // The first block, decoded while opening so that a file whose audio
    // cannot be read fails to open; -1 once handed out.
    std::int32_t FirstFrames = -1;
};

namespace {

int Fail(char* error, std::size_t errorBytes, const std::string& message) {
    if (error != nullptr && errorBytes > 0) std::snprintf(error, errorBytes, "%s", message.c_str());
    return -1;
}

std::string AvText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    return ff::ErrorText(averror, text);
}

// Runs one call, turning what it throws into a failure text: nothing may
// leave the module as a C++ exception.
template <typename Body>
int Guarded(char* error, std::size_t errorBytes, Body body) {
    try {
        const std::string failure = body();
        return failure.empty() ? 0 : Fail(error, errorBytes, failure);
    } catch (const std::bad_alloc&) {
        return Fail(error, errorBytes, "out of memory");
    } catch (...) {
        return Fail(error, errorBytes, "internal error");
    }
}

std::string NextBlock(TTtaDecoderObject& d, const std::uint8_t*& pcm, std::int32_t& frames);

// A frame ends with the CRC-32 of the bytes before it.
bool FrameIntact(const std::uint8_t* data, std::size_t size) {
    return size >= 4 && ff::Crc32(0, data, size - 4) == bytes::GetLE32(data + size - 4);
}

std::string Open(int fd, std::unique_ptr<TTtaDecoderObject>& result) {
    if (fd < 0) return "invalid file descriptor";
    auto d = std::make_unique<TTtaDecoderObject>(fd);
    int r = ff::TFfSource::Open(std::make_unique<TTtaPackets>(d->File), d->Source);
    if (r < 0) return AvText(r);
    if (d->Source->AudioStreamCount() == 0) return "no audio in the file";
    const AVCodecParameters& p = d->Source->Parameters(0);
    d->Channels = p.ch_layout.nb_channels;
    d->SampleRate = p.sample_rate;
    d->Bits = d->Source->SourceBits(0);
    if (d->Bits != 8 && d->Bits != 16 && d->Bits != 24) return "unsupported sample depth";
    d->FrameLength = std::max<std::int64_t>(1, TtaFrameLength(static_cast<std::uint32_t>(d->SampleRate)));
    const std::int64_t length = d->Source->DurationSamples(0);
    d->DataLength = (length < 0 || length > std::numeric_limits<std::int32_t>::max())
                        ? -1
                        : static_cast<std::int32_t>(length);
    r = d->Source->Select(0, FrameIntact);
    if (r < 0) return AvText(r);
    const std::uint8_t* pcm = nullptr;
    std::string failure = NextBlock(*d, pcm, d->FirstFrames);
    if (!failure.empty()) return failure;
    result = std::move(d);
    return {};
}

std::string NextBlock(TTtaDecoderObject& d, const std::uint8_t*& pcm, std::int32_t& frames) {
    if (d.FirstFrames >= 0) {
        frames = d.FirstFrames;
        pcm = d.Pcm.data();
        d.FirstFrames = -1;
        return {};
    }
    ff::TFrameView view;
    const int r = d.Source->Next(view);
    // Short of the header's length, the caller sees the early end by its count.
    if (r == AVERROR_EOF) {
        frames = 0;
        pcm = d.Pcm.data();
        return {};
    }
    if (r < 0) {
        // A frame refused by its CRC, or one the decoder cannot read.
        d.Damaged = true;
        return "damaged frame: " + AvText(r);
    }
    d.Pcm.resize(static_cast<std::size_t>(view.Count) * d.Channels * (d.Bits / 8));
    if (!ff::FrameToPcm(view, d.Bits, d.Pcm.data())) return "unsupported sample format";
    d.Delivered += view.Count;
    frames = view.Count;
    pcm = d.Pcm.data();
    return {};
}

int Value(TTtaHandle decoder, std::int32_t TTtaDecoderObject::*field, std::int32_t* value, char* error,
          std::size_t errorBytes) {
    if (decoder == nullptr || value == nullptr) return Fail(error, errorBytes, "invalid argument");
    *value = decoder->*field;
    return 0;
}

}  // namespace

CORVANEL_MODULE_EXPORT int TTADecoder_Create(int fd, TTtaHandle* decoder, char* error, std::size_t errorBytes) {
    if (decoder == nullptr) return Fail(error, errorBytes, "invalid argument");
    *decoder = nullptr;
    return Guarded(error, errorBytes, [&] {
        std::unique_ptr<TTtaDecoderObject> d;
        std::string failure = Open(fd, d);
        if (failure.empty()) *decoder = d.release();
        return failure;
    });
}

CORVANEL_MODULE_EXPORT void TTADecoder_Destroy(TTtaHandle decoder) {
    delete decoder;
}

CORVANEL_MODULE_EXPORT int TTADecoder_GetNumChannels(TTtaHandle d, std::int32_t* value, char* error, std::size_t n) {
    return Value(d, &TTtaDecoderObject::Channels, value, error, n);
}

CORVANEL_MODULE_EXPORT int TTADecoder_GetBitsPerSample(TTtaHandle d, std::int32_t* value, char* error, std::size_t n) {
    return Value(d, &TTtaDecoderObject::Bits, value, error, n);
}

CORVANEL_MODULE_EXPORT int TTADecoder_GetSampleRate(TTtaHandle d, std::int32_t* value, char* error, std::size_t n) {
    return Value(d, &TTtaDecoderObject::SampleRate, value, error, n);
}

CORVANEL_MODULE_EXPORT int TTADecoder_GetDataLength(TTtaHandle d, std::int32_t* value, char* error, std::size_t n) {
    return Value(d, &TTtaDecoderObject::DataLength, value, error, n);
}

CORVANEL_MODULE_EXPORT int TTADecoder_Seek(TTtaHandle decoder, std::int64_t sample, char* error, std::size_t errorBytes) {
    if (decoder == nullptr || sample < 0 || (decoder->DataLength >= 0 && sample > decoder->DataLength))
        return Fail(error, errorBytes, "invalid argument");
    return Guarded(error, errorBytes, [&]() -> std::string {
        // A TTA frame is one packet decoded whole and placed by its
        // timestamp, so the source can drop the samples before the target.
        decoder->FirstFrames = -1;
        const int r = decoder->Source->SeekToSample(sample);
        if (r < 0) return AvText(r);
        decoder->Delivered = sample;
        return {};
    });
}

CORVANEL_MODULE_EXPORT int TTADecoder_GetBlock(TTtaHandle decoder, const std::uint8_t** pcm, std::int32_t* frames,
                                        char* error, std::size_t errorBytes) {
    if (decoder == nullptr || pcm == nullptr || frames == nullptr)
        return Fail(error, errorBytes, "invalid argument");
    decoder->Damaged = false;
    const int r = Guarded(error, errorBytes, [&] { return NextBlock(*decoder, *pcm, *frames); });
    return r != 0 && decoder->Damaged ? kTtaDamaged : r;
}

CORVANEL_MODULE_EXPORT int TTADecoder_GetFrameStart(TTtaHandle decoder, std::int64_t* sample, char* error,
                                                    std::size_t errorBytes) {
    if (decoder == nullptr || sample == nullptr) return Fail(error, errorBytes, "invalid argument");
    // Blocks are whole frames, so what was delivered ends on one unless a
    // seek landed inside it.
    *sample = decoder->Delivered - decoder->Delivered % decoder->FrameLength;
    return 0;
}
