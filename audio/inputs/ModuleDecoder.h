#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/core/Stream.h"
#include "audio/inputs/ModuleApi.h"

namespace corvanel {

// The slots of every decoder module's binding table (CORVANEL_DECODER_MODULE_ENTRIES).
enum TModuleSlot : std::size_t { msOpen, msClose, msGetFormat, msRead, msSeek };

// Whether a module's binding table has the slots where TModuleDecoder looks.
template <typename TTable>
inline constexpr bool kHoldsModuleSlots = TTable::slotOpen == msOpen && TTable::slotClose == msClose &&
                                          TTable::slotGetFormat == msGetFormat && TTable::slotRead == msRead &&
                                          TTable::slotSeek == msSeek;

// Owns one decoder object of one of this program's decoder modules, reading
// a stream of the caller's. This is where the modules' failures become
// EAuException: the module's message with the system's reason beside it, and
// a damaged frame as "The file is damaged at sample N".
class TModuleDecoder {
public:
    // Raises the library's "could not be loaded" or missing-entry failure, or
    // the module's own when it cannot read the stream.
    TModuleDecoder(const TLibraryBinding& library, TStream& stream);
    TModuleDecoder(const TModuleDecoder&) = delete;
    TModuleDecoder& operator=(const TModuleDecoder&) = delete;
    ~TModuleDecoder();

    const TModuleFormat& Format() const { return FFormat; }
    // Up to `frames` sample frames into `buffer`: the number written, fewer
    // only at the end or on a failure, which is stored in `failure` to be
    // raised once the frames before it are delivered.
    std::int64_t Read(std::uint8_t* buffer, std::int64_t frames, std::exception_ptr& failure);
    // Makes the next Read start at that sample frame; false when the module cannot.
    bool Seek(std::int64_t sample);

    // The failure a module reported, as the program raises it.
    static std::exception_ptr Translate(const TModuleError& error);

private:
    const TLibraryBinding& Library;
    TModuleStream Callbacks;
    TModuleHandle Handle = nullptr;
    TModuleFormat FFormat{};
};

// The form in which an input over a module hands out its PCM.
struct TModuleDelivery {
    // What reading outside a run raises.
    const char* InactiveMessage;
    // Bytes decoded at a time, whole sample frames of them; 0: as many as
    // a request asks for.
    std::uint32_t WindowBytes;
    // Requests are cut to whole sample frames (one below a frame ends the
    // run); otherwise a frame may be handed out in pieces.
    bool WholeFrames;
};

// An input over one of the decoder modules: its reader opens the named file
// (or takes the attached stream) and a decoder over it, which reads it
// through the stream, and hands out the PCM through a window of decoded
// frames.
class TModuleFileIn : public TAuFileIn {
protected:
    // Raises "<moduleName> library could not be loaded." when it is not.
    TModuleFileIn(const TLibraryBinding& library, const char* moduleName, const TModuleDelivery& delivery);

    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

    // What the module stated of the reader opened last, kept past its close;
    // all zero where none could be opened.
    const TModuleFormat& StatedFormat() const { return FStatedFormat; }

private:
    // The decoder over an open file and its window of decoded frames.
    struct TFile;

    const TLibraryBinding& Library;
    const TModuleDelivery Delivery;
    TModuleFormat FStatedFormat{};
};

}  // namespace corvanel
