#pragma once

// The C interface every decoder module of this program has (the TTA decoder,
// libcorvanel-tta.so, and the Monkey's Audio decompressor,
// libcorvanel-mac.so): the same calls under a prefix of each module's own.
// A module never opens a file: it reads the caller's stream through the
// callbacks below, so that the program's own file streams say why a file
// cannot be opened, and it never lets a C++ exception out.

#include <cstddef>
#include <cstdint>

#include "audio/core/LibraryBinding.h"

extern "C" {

// A byte stream the caller owns, read by the module. No callback throws: a
// failure answers -1 and stores the errno that tells why in *systemError.
struct TModuleStream {
    void* Context;
    // Up to `count` bytes into `buffer`: the number read, 0 at the end.
    std::int64_t (*Read)(void* context, void* buffer, std::int64_t count, int* systemError);
    // Moves to `offset` bytes from the start: the new position.
    std::int64_t (*Seek)(void* context, std::int64_t offset, int* systemError);
    std::int64_t (*Tell)(void* context, int* systemError);
    // The stream's length in bytes, -1 when unknown.
    std::int64_t (*Size)(void* context, int* systemError);
};

enum TModuleCode : std::int32_t {
    mcOk = 0,
    mcFailed = 1,
    // A frame failed its CRC or did not decode; Sample says where it begins.
    mcDamaged = 2,
};

// How a call failed. Message is the module's text for the user (fixed, the
// system's reason kept apart in SystemError, 0 when none).
struct TModuleError {
    std::int32_t Code;
    std::int32_t SystemError;
    // Of a damaged frame, its first sample counted from the file's start.
    std::int64_t Sample;
    char Message[240];
};

struct TModuleFormat {
    std::int32_t Channels;
    std::int32_t Bits;  // of a sample as the output holds it: 8, 16 or 24
    std::int32_t SampleRate;
    // Sample frames in the whole file, -1 when the file does not state them.
    std::int64_t Samples;
    // Sample frames of every frame of the file but the last.
    std::int64_t FrameLength;
};

typedef struct TModuleDecoderObject* TModuleHandle;

// Every call but Close answers mcOk, or fills *error and answers its code.
// Reads the stream from byte 0 on; the stream must outlive the decoder.
typedef std::int32_t TModuleOpenFn(const TModuleStream* stream, TModuleHandle* decoder, TModuleError* error);
typedef void TModuleCloseFn(TModuleHandle decoder);
typedef std::int32_t TModuleGetFormatFn(TModuleHandle decoder, TModuleFormat* format, TModuleError* error);
// Writes up to `frames` whole sample frames into `buffer` as a WAV file
// stores them (interleaved, little-endian, 8-bit samples unsigned) and
// stores how many in *written: fewer only at the end, also where the file
// ends before the length it states, or on a failure, before which the
// frames written are valid.
typedef std::int32_t TModuleReadFn(TModuleHandle decoder, std::uint8_t* buffer, std::int64_t frames,
                                   std::int64_t* written, TModuleError* error);
// Makes the next Read start at sample frame `sample` (the length itself
// included: the next Read then writes nothing).
typedef std::int32_t TModuleSeekFn(TModuleHandle decoder, std::int64_t sample, TModuleError* error);
}

// Declares a module's exports under its prefix, so that the module's
// definitions must match the types the program binds them at.
#define CORVANEL_DECLARE_DECODER_MODULE(PREFIX)                \
    extern "C" {                                               \
    CORVANEL_MODULE_EXPORT TModuleOpenFn PREFIX##_Open;        \
    CORVANEL_MODULE_EXPORT TModuleCloseFn PREFIX##_Close;      \
    CORVANEL_MODULE_EXPORT TModuleGetFormatFn PREFIX##_GetFormat; \
    CORVANEL_MODULE_EXPORT TModuleReadFn PREFIX##_Read;        \
    CORVANEL_MODULE_EXPORT TModuleSeekFn PREFIX##_Seek;        \
    }

// The binding table of a module's exports; every module's has the same
// slots, so one client (TModuleDecoder) drives either.
#define CORVANEL_DECODER_MODULE_ENTRIES(PREFIX, X) \
    X(slotOpen, PREFIX##_Open)                     \
    X(slotClose, PREFIX##_Close)                   \
    X(slotGetFormat, PREFIX##_GetFormat)           \
    X(slotRead, PREFIX##_Read)                     \
    X(slotSeek, PREFIX##_Seek)
