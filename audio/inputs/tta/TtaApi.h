#pragma once

// The C interface of the TTA decoder module (libcorvanel-tta.so). Every call
// but Destroy answers 0 on success; on failure it answers -1 and writes the
// reason, a NUL-terminated text, into `error` (errorBytes long).

#include <cstddef>
#include <cstdint>

#include "audio/core/LibraryBinding.h"

extern "C" {

typedef struct TTtaDecoderObject* TTtaHandle;

// Builds a decoder that reads the open descriptor `fd` from byte 0 onwards.
// The descriptor stays the caller's: the decoder never closes it.
typedef int TTtaCreateFn(int fd, TTtaHandle* decoder, char* error, std::size_t errorBytes);
typedef void TTtaDestroyFn(TTtaHandle decoder);
typedef int TTtaGetValueFn(TTtaHandle decoder, std::int32_t* value, char* error, std::size_t errorBytes);
// The next block: stores the number of sample frames (0 at the end, also
// where the file ends before the length its header states) and a pointer to
// them as a WAV file stores them (interleaved, little-endian, bits / 8 bytes
// a sample, 8-bit samples unsigned), valid until the next call. A frame that
// fails its CRC or does not decode answers kTtaDamaged instead of -1.
typedef int TTtaGetBlockFn(TTtaHandle decoder, const std::uint8_t** pcm, std::int32_t* frames, char* error,
                           std::size_t errorBytes);
// Makes the next block start at sample frame `sample` (the data length itself
// gives no more blocks).
typedef int TTtaSeekFn(TTtaHandle decoder, std::int64_t sample, char* error, std::size_t errorBytes);
// The first sample of the frame the next block comes from; after a block
// that failed, of the frame that failed.
typedef int TTtaGetFrameStartFn(TTtaHandle decoder, std::int64_t* sample, char* error, std::size_t errorBytes);

// The exports, declared here so that the module's definitions must match
// the types the program binds them at.
CORVANEL_MODULE_EXPORT TTtaCreateFn TTADecoder_Create;
CORVANEL_MODULE_EXPORT TTtaDestroyFn TTADecoder_Destroy;
CORVANEL_MODULE_EXPORT TTtaGetValueFn TTADecoder_GetNumChannels;
CORVANEL_MODULE_EXPORT TTtaGetValueFn TTADecoder_GetBitsPerSample;
CORVANEL_MODULE_EXPORT TTtaGetValueFn TTADecoder_GetSampleRate;
CORVANEL_MODULE_EXPORT TTtaGetValueFn TTADecoder_GetDataLength;
CORVANEL_MODULE_EXPORT TTtaGetBlockFn TTADecoder_GetBlock;
CORVANEL_MODULE_EXPORT TTtaSeekFn TTADecoder_Seek;
CORVANEL_MODULE_EXPORT TTtaGetFrameStartFn TTADecoder_GetFrameStart;
}

namespace corvanel {

// What GetBlock answers for a damaged frame.
inline constexpr int kTtaDamaged = -2;

// The samples of every TTA frame but the last: 256/245 of a second.
inline std::int64_t TtaFrameLength(std::uint32_t sampleRate) {
    return std::int64_t{sampleRate} * 256 / 245;
}

}  // namespace corvanel

namespace corvanel::tta {

// The binding's slots.
#define CORVANEL_TTA_ENTRIES(X)                          \
    X(slotCreate, TTADecoder_Create)                     \
    X(slotDestroy, TTADecoder_Destroy)                   \
    X(slotGetNumChannels, TTADecoder_GetNumChannels)     \
    X(slotGetBitsPerSample, TTADecoder_GetBitsPerSample) \
    X(slotGetSampleRate, TTADecoder_GetSampleRate)       \
    X(slotGetDataLength, TTADecoder_GetDataLength)       \
    X(slotGetBlock, TTADecoder_GetBlock)                 \
    X(slotSeek, TTADecoder_Seek)                         \
    X(slotGetFrameStart, TTADecoder_GetFrameStart)
CORVANEL_BINDING_TABLE(TTTAEntries, CORVANEL_TTA_ENTRIES);

}  // namespace corvanel::tta
