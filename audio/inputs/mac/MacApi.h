#pragma once

// The C interface of the Monkey's Audio decompressor module
// (libcorvanel-mac.so). Errors are the library's numeric codes (see
// MACIn.h for their texts); a block is one sample of every channel.

#include <cstdint>

#include "audio/core/LibraryBinding.h"

extern "C" {

typedef struct TApeDecompressor* TApeHandle;

// Opens the file (a UTF-8 name, opened as it is). Returns the decompressor, or
// null with *errorCode set; *errorCode is 0 on success.
typedef TApeHandle TApeCreateFn(const char* fileName, std::int32_t* errorCode);
typedef void TApeDestroyFn(TApeHandle handle);
// Writes up to `blocks` whole blocks of PCM (interleaved little-endian, the
// file's own depth, 8-bit unsigned) and stores their number; 0 retrieved
// means the end, also where the file ends before the length its header
// states. A nonzero result tells why the data stopped early: the blocks
// retrieved before the failure are valid.
typedef std::int32_t TApeGetDataFn(TApeHandle handle, std::uint8_t* buffer, std::int64_t blocks,
                                   std::int64_t* retrieved);
// The value of an information item (ApeInfo below), -1 for an unknown item.
typedef std::int64_t TApeGetInfoFn(TApeHandle handle, std::int32_t item, std::int64_t parameter1,
                                   std::int64_t parameter2);
// Makes the next GetData start at `block`; 0 on success.
typedef std::int32_t TApeSeekFn(TApeHandle handle, std::int64_t block);

// The exports, declared here so that the module's definitions must match
// the types the program binds them at.
CORVANEL_MODULE_EXPORT TApeCreateFn c_APEDecompress_Create;
CORVANEL_MODULE_EXPORT TApeDestroyFn c_APEDecompress_Destroy;
CORVANEL_MODULE_EXPORT TApeGetDataFn c_APEDecompress_GetData;
CORVANEL_MODULE_EXPORT TApeGetInfoFn c_APEDecompress_GetInfo;
CORVANEL_MODULE_EXPORT TApeSeekFn c_APEDecompress_Seek;
}

namespace corvanel::ape {

// The binding's slots.
#define CORVANEL_MAC_ENTRIES(X)             \
    X(slotCreate, c_APEDecompress_Create)   \
    X(slotDestroy, c_APEDecompress_Destroy) \
    X(slotGetData, c_APEDecompress_GetData) \
    X(slotGetInfo, c_APEDecompress_GetInfo) \
    X(slotSeek, c_APEDecompress_Seek)
CORVANEL_BINDING_TABLE(TMACEntries, CORVANEL_MAC_ENTRIES);

enum ApeInfo : std::int32_t {
    apeInfoSampleRate = 1003,
    apeInfoBitsPerSample = 1004,
    apeInfoChannels = 1006,
    apeInfoBlocksPerFrame = 1008,  // the length of every frame but the last
    apeInfoDataBytes = 1014,  // bytes of decoded PCM in the whole file
    apeInfoLengthMs = 2003,
    // The first block of the frame the last GetData found damaged (a frame
    // whose CRC does not match, or that does not decode).
    apeInfoDamagedBlock = 2100,
};

enum ApeError : std::int32_t {
    apeOk = 0,
    apeErrorIoRead = 1000,
    apeErrorInvalidInputFile = 1002,
    apeErrorUnsupportedBitDepth = 1005,
    apeErrorUnsupportedChannelCount = 1007,
    apeErrorInvalidChecksum = 1009,
    apeErrorDecompressingFrame = 1010,
    apeErrorInitializingUnmac = 1011,
    apeErrorInvalidFunctionParameter = 1012,
    apeErrorInsufficientMemory = 2000,
    // The header states a length its frames cannot hold.
    apeErrorLengthMismatch = 1020,
};

}  // namespace corvanel::ape
