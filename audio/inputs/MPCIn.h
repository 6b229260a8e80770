#pragma once

#include <mpc/mpcdec.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/core/AuTaggedFileIn.h"
#include "audio/core/LibraryBinding.h"
#include "audio/core/Stream.h"

namespace corvanel {

// libmpcdec, bound at program start with the demuxer entry points the
// Musepack decoder calls.
TLibraryBinding& MPCLibrary();

// One libmpcdec decoder over a stream (not owned). The library's demuxer reads
// both stream versions; this offers the operations the Musepack input needs:
// the format, the length, decoding one frame into a float buffer, and going
// back to the first sample. A stream version 8 file that ends inside its audio yields only
// the frames whose bits lie wholly inside the file; Decode then fails. Every library call first checks that the library is loaded and
// the entry point present, raising EAuException otherwise. Decoders of
// different streams may run on different threads at once: the library's
// tables, shared by all of them, are only rebuilt while no frame is decoded.
class TMPCDecoder {
public:
    // Floats one Decode may write: the library's full output for one frame.
    static constexpr std::size_t kSampleBufferFloats = MPC_DECODER_BUFFER_LENGTH;
    // What Decode answers on a decoding error.
    static constexpr std::uint32_t kDecodeError = 0xFFFFFFFF;

    // Reads the stream header and sets the decoder up; raises EAuException
    // "Unable to read stream info!" or "Unable to initialize MPC decoder!",
    // or "Cannot read file NAME" with the system's reason when a read failed.
    explicit TMPCDecoder(TStream& stream, std::string fileName = {});
    TMPCDecoder(const TMPCDecoder&) = delete;
    TMPCDecoder& operator=(const TMPCDecoder&) = delete;
    ~TMPCDecoder();

    std::uint32_t ChannelCount() const { return Info.channels; }
    std::uint32_t SampleFrequency() const { return Info.sample_freq; }
    // Samples per channel; negative when the length is not available.
    std::int64_t LengthSamples();
    // Decodes the next frame into `buffer` (kSampleBufferFloats floats) as
    // channel-interleaved floats of nominal range -1 .. +1; answers the sample
    // frames written, 0 at the end of the stream, kDecodeError on an error.
    std::uint32_t Decode(float* buffer);
    // Reads the stream afresh from its header, so that the next Decode gives
    // the first frame again; false when the header no longer reads.
    bool Restart();
    // Raises "Cannot read file NAME" when a read the library made was
    // refused by the system (the library itself learns only that it failed).
    void RaiseReadFailure() const;

private:
    friend struct TMPCReaderCallbacks;

    // Bytes of the file that the library reads replaced.
    struct TPatch {
        static constexpr std::size_t kMaxBytes = 8;
        std::int64_t At = -1;
        std::array<std::uint8_t, kMaxBytes> Bytes{};
        std::size_t Length = 0;
    };
    // What keeps the library from decoding past the end of a cut file.
    static TPatch CutPatch(TStream& stream, std::int64_t end);
    // Sets the library's demuxer up over the stream from StreamStart.
    bool InitDemux();
    void ExitDemux();

    TStream& Stream;
    const std::string FileName;
    // The errno of the first read the system refused; 0 while none was.
    int ReadError = 0;
    // The library reads the stream through this view (see TMPCReaderCallbacks).
    std::int64_t StreamStart = 0;
    std::int64_t FileEnd = 0;
    std::int64_t ViewPosition = 0;
    TPatch Patch;
    mpc_reader Reader{};
    mpc_demux* Demux = nullptr;
    mpc_streaminfo Info{};
};

// Musepack files through libmpcdec. The library decodes to floats, which are
// delivered as integer PCM of OutBitsPerSample bits. The APEv2 tag at the end
// of the file is read into APEv2Tags at every open.
class TMPCIn : public TAuTaggedFileIn {
public:
    TMPCIn();

    // 8, 16 (the default), 24 or 32: other values are rounded up to the next
    // of these (0 gives 8, 40 gives 32). Ignored during a run; outside one,
    // an open (or once opened) file is opened again at the new width.
    std::uint32_t OutBitsPerSample() const { return FOutBitsPerSample; }
    void SetOutBitsPerSample(std::uint32_t value);


protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    // The decoder over an open file and the samples it decoded beyond the
    // last request.
    struct TFile;

    std::uint32_t FOutBitsPerSample = 16;
};

}  // namespace corvanel
