#pragma once

// The C interface of the TTA decoder module (libcorvanel-tta.so). Every call
// but Destroy answers 0 on success; on failure it answers -1 and writes the
// reason, a NUL-terminated text, into `error` (errorBytes long).

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct TTtaDecoderObject* TTtaHandle;

// Builds a decoder that reads the open descriptor `fd` from byte 0 onwards.
// The descriptor stays the caller's: the decoder never closes it.
typedef int TTtaCreateFn(int fd, TTtaHandle* decoder, char* error, std::size_t errorBytes);
typedef void TTtaDestroyFn(TTtaHandle decoder);
typedef int TTtaGetValueFn(TTtaHandle decoder, std::int32_t* value, char* error, std::size_t errorBytes);
// The next block: stores the number of sample frames (0 at the end) and a
// pointer to frames x channels interleaved signed values at the file's
// depth, valid until the next call.
typedef int TTtaGetBlockFn(TTtaHandle decoder, const std::int32_t** values, std::int32_t* frames, char* error,
                           std::size_t errorBytes);
// Makes the next block start at sample frame `sample` (the data length itself
// gives no more blocks).
typedef int TTtaSeekFn(TTtaHandle decoder, std::int64_t sample, char* error, std::size_t errorBytes);

}

namespace corvanel::tta {

// The exported names, in the order of the binding's slots.
inline constexpr const char* CreateExport = "TTADecoder_Create";
inline constexpr const char* DestroyExport = "TTADecoder_Destroy";
inline constexpr const char* GetNumChannelsExport = "TTADecoder_GetNumChannels";
inline constexpr const char* GetBitsPerSampleExport = "TTADecoder_GetBitsPerSample";
inline constexpr const char* GetSampleRateExport = "TTADecoder_GetSampleRate";
inline constexpr const char* GetDataLengthExport = "TTADecoder_GetDataLength";
inline constexpr const char* GetBlockExport = "TTADecoder_GetBlock";
inline constexpr const char* SeekExport = "TTADecoder_Seek";

}  // namespace corvanel::tta
