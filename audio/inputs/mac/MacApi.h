#pragma once

// The Monkey's Audio decompressor module (libcorvanel-mac.so): the decoder
// modules' common interface (ModuleApi.h) under the prefix APEDecoder. Its
// failures read "MACDll error: TEXT", TEXT one of the error codes' below.

#include <cstdint>
#include <string>

#include "audio/inputs/ModuleApi.h"

CORVANEL_DECLARE_DECODER_MODULE(APEDecoder)

namespace corvanel::ape {

#define CORVANEL_MAC_ENTRIES(X) CORVANEL_DECODER_MODULE_ENTRIES(APEDecoder, X)
CORVANEL_BINDING_TABLE(TMACEntries, CORVANEL_MAC_ENTRIES);

// The decompressor's error codes, of which the module uses these.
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

namespace corvanel {

// The text of one of the decompressor's error codes ("undefined (<code>)"
// for a code it does not define).
inline std::string APEErrorText(std::int32_t code) {
    struct TEntry {
        std::int32_t Code;
        const char* Text;
    };
    static constexpr TEntry texts[] = {
        {0, "OK"},
        {1000, "I/O read error"},
        {1001, "I/O write error"},
        {1002, "invalid input file"},
        {1003, "invalid output file"},
        {1004, "input file file too large"},
        {1005, "input file unsupported bit depth"},
        {1006, "input file unsupported sample rate"},
        {1007, "input file unsupported channel count"},
        {1008, "input file too small"},
        {1009, "invalid checksum"},
        {1010, "decompressing frame"},
        {1011, "initializing unmac"},
        {1012, "invalid function parameter"},
        {1013, "unsupported file type"},
        {1020, "the header states a length its frames cannot hold"},
        {2000, "insufficient memory"},
        {3000, "loading MAC.dll"},
        {3001, "loading MACinfo.dll"},
        {3002, "loading UnMAC.dll"},
        {4000, "user stopped processing"},
        {4001, "skipped..."},
        {5000, "bad parameter"},
        {6000, "APE compress too much data"},
    };
    for (const TEntry& entry : texts) {
        if (entry.Code == code) return entry.Text;
    }
    return "undefined (" + std::to_string(code) + ")";
}

// The message of a failure the decompressor reports by its code.
inline std::string APEErrorMessage(std::int32_t code) {
    return "MACDll error: " + APEErrorText(code);
}

}  // namespace corvanel
