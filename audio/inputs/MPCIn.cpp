#include "audio/inputs/MPCIn.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/PcmPacking.h"
#include "audio/tags/APEv2Tags.h"

namespace corvanel {
namespace {

#define CORVANEL_MPC_ENTRIES(X)                           \
    X(msDemuxInit, mpc_demux_init)                        \
    X(msDemuxExit, mpc_demux_exit)                        \
    X(msDemuxGetInfo, mpc_demux_get_info)                 \
    X(msDemuxDecode, mpc_demux_decode)                    \
    X(msLengthSamples, mpc_streaminfo_get_length_samples)
CORVANEL_BINDING_TABLE(TMPCEntries, CORVANEL_MPC_ENTRIES);
using enum TMPCEntries::TSlot;

// The entry point of a slot, after the guard every call runs.
template <typename Fn>
Fn* Guarded(TTypedSlot<TMPCEntries, Fn> slot) {
    TLibraryBinding& library = MPCLibrary();
    if (!library.Loaded())
        throw EAuException("MPC decoding library \"" + library.FileName() + "\" not loaded!");
    void* entry = library.Slot(slot);
    if (entry == nullptr)
        throw EAuException(std::string("Function \"") + library.ExportName(slot) +
                           "\" not found in MPC decoding library!");
    return reinterpret_cast<Fn*>(entry);
}

constexpr std::int32_t kFailed = -1;

// libmpcdec keeps its Huffman look-up tables in globals shared by every
// decoder of the process, and rebuilds them, without any guard, each time a
// demuxer is made (mpc_demux_init); every frame decoded or skipped reads them.
// The rebuild therefore runs alone and the reads together. Writers go first,
// so that a steady flow of frames from other jobs cannot keep a starting
// decoder waiting (glibc's default lets readers overtake a waiting writer).
class TTablesLock {
public:
    TTablesLock() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&Lock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    TTablesLock(const TTablesLock&) = delete;
    TTablesLock& operator=(const TTablesLock&) = delete;
    // Never destroyed: a detached job may still be decoding while the
    // process's statics are torn down.

    void lock() { pthread_rwlock_wrlock(&Lock); }
    void unlock() { pthread_rwlock_unlock(&Lock); }
    void lock_shared() { pthread_rwlock_rdlock(&Lock); }
    void unlock_shared() { pthread_rwlock_unlock(&Lock); }

private:
    pthread_rwlock_t Lock;
};

TTablesLock& LibraryTables() {
    static TTablesLock* const lock = new TTablesLock;
    return *lock;
}

// Reading, while others may read but not write the file.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyWrite;

}  // namespace

TLibraryBinding& MPCLibrary() {
    static TLibraryBinding library("libmpcdec.so.6", TMPCEntries::Names);
    return library;
}

// The reader handed to the library: the wrapper's stream behind five
// callbacks. They run inside library calls, so nothing is thrown through them.
//
// The library sees the file with its patch applied and kZeroTail zero bytes
// after its end. Its demuxer pays no heed to where the data ends: what it
// reads beyond is whatever its buffer held, which it decodes as audio, or
// takes for the next packet. Zeros there are no packet key, so the stream
// ends with an error where the file does.
struct TMPCReaderCallbacks {
    static constexpr std::int64_t kZeroTail = 16;

    static TMPCDecoder* DecoderOf(mpc_reader* reader) {
        return reader != nullptr ? static_cast<TMPCDecoder*>(reader->data) : nullptr;
    }

    static mpc_int32_t Read(mpc_reader* reader, void* destination, mpc_int32_t size) {
        TMPCDecoder* self = DecoderOf(reader);
        if (self == nullptr || size < 0) return kFailed;
        try {
            auto* out = static_cast<std::uint8_t*>(destination);
            const std::int64_t at = self->ViewPosition;
            const std::int64_t end = self->FileEnd;
            std::int64_t got = 0;
            if (at < end) got = self->Stream.Read(out, std::min<std::int64_t>(size, end - at));
            if (got < 0) {
                if (self->ReadError == 0) self->ReadError = errno != 0 ? errno : EIO;
                return kFailed;
            }
            if (at + got >= end) {
                const std::int64_t zeros = std::clamp<std::int64_t>(end + kZeroTail - (at + got), 0, size - got);
                std::memset(out + got, 0, static_cast<std::size_t>(zeros));
                got += zeros;
            }
            const TMPCDecoder::TPatch& patch = self->Patch;
            for (std::size_t i = 0; i < patch.Length; ++i) {
                const std::int64_t offset = patch.At + static_cast<std::int64_t>(i) - at;
                if (offset >= 0 && offset < got) out[offset] = patch.Bytes[i];
            }
            self->ViewPosition = at + got;
            return static_cast<mpc_int32_t>(got);
        } catch (...) {
            return kFailed;
        }
    }

    static mpc_bool_t Seek(mpc_reader* reader, mpc_int32_t offset) {
        TMPCDecoder* self = DecoderOf(reader);
        if (self == nullptr || offset < 0) return 0;
        try {
            // Beyond the end the stream stays at the end; reads come from the tail.
            const std::int64_t inFile = std::min<std::int64_t>(offset, self->FileEnd);
            if (self->Stream.Seek(inFile, TSeekOrigin::soBeginning) != inFile) return 0;
            self->ViewPosition = offset;
            return 1;
        } catch (...) {
            return 0;
        }
    }

    // The library counts in 32 bits: a larger position or size is an error.
    static mpc_int32_t Narrow(std::int64_t value) {
        return value < 0 || value > std::numeric_limits<mpc_int32_t>::max() ? kFailed
                                                                             : static_cast<mpc_int32_t>(value);
    }

    static mpc_int32_t Tell(mpc_reader* reader) {
        TMPCDecoder* self = DecoderOf(reader);
        return self == nullptr ? kFailed : Narrow(self->ViewPosition);
    }

    static mpc_int32_t Size(mpc_reader* reader) {
        TMPCDecoder* self = DecoderOf(reader);
        return self == nullptr ? kFailed : Narrow(self->FileEnd);
    }

    static mpc_bool_t CanSeek(mpc_reader* reader) { return DecoderOf(reader) != nullptr; }
};

namespace {

// The bytes of a file through a window, for walking packet headers.
class THeaderBytes {
public:
    THeaderBytes(TStream& stream, std::int64_t end) : Stream(stream), End(end) {}

    // The byte at `at`, or -1 where the file has none.
    int At(std::int64_t at) {
        if (at < 0 || at >= End) return -1;
        if (at < WindowAt || at >= WindowAt + static_cast<std::int64_t>(Window.size())) {
            WindowAt = at;
            Window.resize(static_cast<std::size_t>(std::min<std::int64_t>(kWindowBytes, End - at)));
            const std::int64_t got =
                Stream.Seek(at, TSeekOrigin::soBeginning) == at ? Stream.ReadFully(Window.data(), Window.size()) : 0;
            Window.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
            if (Window.empty()) return -1;
        }
        return Window[static_cast<std::size_t>(at - WindowAt)];
    }

    bool Match(std::int64_t at, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (At(at + static_cast<std::int64_t>(i)) != static_cast<unsigned char>(text[i])) return false;
        return true;
    }

private:
    static constexpr std::int64_t kWindowBytes = 4096;
    TStream& Stream;
    const std::int64_t End;
    std::int64_t WindowAt = 0;
    std::vector<std::uint8_t> Window;
};

bool IsKeyLetter(int byte) {
    return byte >= 'A' && byte <= 'Z';
}

}  // namespace

// A stream version 8 file is "MPCK" and a row of packets, each a two-letter
// key, then its size (the whole packet's, in 7-bit groups, high bit set on
// all but the last) and its data; the audio packets ("AP") hold a fixed
// number of frames of unmarked length, and "SE" ends the stream. The library
// checks a packet's size against the bits its frames took only after the
// frames are decoded, so the packet the file ends inside of is shown cut to
// the file: a frame that reaches past the end overruns it, and the library
// refuses that frame. A packet whose header is cut, or one of another kind,
// loses its key. A file cut after "SE" or inside it holds all its audio.
TMPCDecoder::TPatch TMPCDecoder::CutPatch(TStream& stream, std::int64_t end) {
    THeaderBytes bytes(stream, end);
    std::int64_t at = 0;
    // The library passes over an ID3v2 tag before the stream.
    if (bytes.Match(0, "ID3")) {
        std::int64_t tagSize = 0;
        for (std::int64_t i = 6; i < 10; ++i) {
            const int byte = bytes.At(i);
            if (byte < 0 || (byte & 0x80) != 0) return {};
            tagSize = tagSize << 7 | byte;
        }
        at = 10 + tagSize + ((bytes.At(5) & 0x10) != 0 ? 10 : 0);
    }
    // Stream version 7 has no packets.
    if (!bytes.Match(at, "MPCK")) return {};
    TPatch patch;
    for (at += 4;;) {
        // The file ends at or inside a key: the zeros after it are none.
        const int key0 = bytes.At(at);
        const int key1 = bytes.At(at + 1);
        if (key0 < 0 || key1 < 0) return {};
        // Not a packet: the library refuses it itself.
        if (!IsKeyLetter(key0) || !IsKeyLetter(key1)) return {};
        std::uint64_t size = 0;
        std::size_t sizeBytes = 0;
        int byte = 0;
        do {
            byte = bytes.At(at + 2 + static_cast<std::int64_t>(sizeBytes));
            if (byte < 0) {
                patch.At = at;
                patch.Length = 2;
                return patch;
            }
            size = size << 7 | static_cast<std::uint64_t>(byte & 0x7F);
            ++sizeBytes;
        } while ((byte & 0x80) != 0 && sizeBytes < TPatch::kMaxBytes);
        const std::uint64_t header = 2 + sizeBytes;
        if ((byte & 0x80) != 0 || size < header) return {};
        if (key0 == 'S' && key1 == 'E') return {};
        const auto left = static_cast<std::uint64_t>(end - at);
        if (size <= left) {
            at += static_cast<std::int64_t>(size);
            continue;
        }
        if (key0 == 'A' && key1 == 'P') {
            // The same number of size bytes: positions after it stay.
            patch.At = at + 2;
            patch.Length = sizeBytes;
            for (std::size_t i = 0; i < sizeBytes; ++i)
                patch.Bytes[i] = static_cast<std::uint8_t>(((left >> (7 * (sizeBytes - 1 - i))) & 0x7F) |
                                                           (i + 1 < sizeBytes ? 0x80 : 0));
        } else {
            patch.At = at;
            patch.Length = 2;
        }
        return patch;
    }
}

TMPCDecoder::TMPCDecoder(TStream& stream, std::string fileName) : Stream(stream), FileName(std::move(fileName)) {
    StreamStart = Stream.Position();
    FileEnd = Stream.Size();
    Patch = CutPatch(Stream, FileEnd);
    Reader.read = &TMPCReaderCallbacks::Read;
    Reader.seek = &TMPCReaderCallbacks::Seek;
    Reader.tell = &TMPCReaderCallbacks::Tell;
    Reader.get_size = &TMPCReaderCallbacks::Size;
    Reader.canseek = &TMPCReaderCallbacks::CanSeek;
    Reader.data = this;
    // Checked here so that every demuxer made can be ended.
    (void)Guarded<decltype(mpc_demux_exit)>(msDemuxExit);
    if (!InitDemux()) {
        RaiseReadFailure();
        throw EAuException("Unable to read stream info!");
    }
    auto* getInfo = Guarded<decltype(mpc_demux_get_info)>(msDemuxGetInfo);
    getInfo(Demux, &Info);
    // The demuxer sets its decoder up along with the header; a stream whose
    // format it cannot decode is refused here. The library's synthesis writes
    // one or two channels, which is what the sample buffer is sized for.
    // More silence before the audio than samples in all is a damaged header:
    // the length would come out negative, so nothing would bound decoding,
    // and the library's seek table is only sized for the samples stated.
    if (Info.channels < 1 || Info.channels > 2 || Info.sample_freq == 0 || Info.beg_silence > Info.samples) {
        ExitDemux();
        throw EAuException("Unable to initialize MPC decoder!");
    }
}

TMPCDecoder::~TMPCDecoder() {
    ExitDemux();
}

bool TMPCDecoder::InitDemux() {
    auto* demuxInit = Guarded<decltype(mpc_demux_init)>(msDemuxInit);
    if (Stream.Seek(StreamStart, TSeekOrigin::soBeginning) != StreamStart) return false;
    ViewPosition = StreamStart;
    std::unique_lock tables(LibraryTables());
    Demux = demuxInit(&Reader);
    return Demux != nullptr;
}

void TMPCDecoder::ExitDemux() {
    if (Demux == nullptr) return;
    // The slot was checked when the decoder was made; it cannot be emptied
    // while the library stays loaded.
    if (auto* demuxExit = reinterpret_cast<decltype(mpc_demux_exit)*>(MPCLibrary().Slot(msDemuxExit)))
        demuxExit(Demux);
    Demux = nullptr;
}

std::int64_t TMPCDecoder::LengthSamples() {
    return Guarded<decltype(mpc_streaminfo_get_length_samples)>(msLengthSamples)(&Info);
}

std::uint32_t TMPCDecoder::Decode(float* buffer) {
    auto* decode = Guarded<decltype(mpc_demux_decode)>(msDemuxDecode);
    // A restart that failed left no demuxer.
    if (Demux == nullptr) return kDecodeError;
    mpc_frame_info frame{};
    frame.buffer = buffer;
    // Frames inside the decoder's start-up delay (after opening or a seek)
    // yield no samples without being the end; they are passed over. A delay
    // spans a few frames, so a long run of empty ones is corrupt data.
    for (int empty = 0; empty < 64; ++empty) {
        mpc_status status;
        {
            std::shared_lock tables(LibraryTables());
            status = decode(Demux, &frame);
        }
        if (status != MPC_STATUS_OK) return kDecodeError;
        if (frame.bits == -1) return 0;
        if (frame.samples > MPC_FRAME_LENGTH) return kDecodeError;
        if (frame.samples > 0) return frame.samples;
    }
    return kDecodeError;
}

// The library's own seek trusts the seek table and the leading silence the
// header states, and indexes past its table on a damaged one; a fresh
// demuxer reads only what opening the file read.
bool TMPCDecoder::Restart() {
    ExitDemux();
    return InitDemux();
}

void TMPCDecoder::RaiseReadFailure() const {
    if (ReadError != 0) throw EAuException::ReadFailed(FileName, ReadError);
}

// ---- TMPCIn -----------------------------------------------------------------

struct TMPCIn::TFile final : TAuReader {
    // Reads the APEv2 tag into the input's container, then sets the decoder
    // up from the start of the file.
    TFile(TMPCIn& input, const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

    // The stream, at its start again after the tag was read into `tags`.
    static TStream& AfterTag(TStream& stream, TAPEv2Tags& tags);
    // Decodes one frame into the carry-over buffer; false at the end of the
    // data or on a decoding error.
    bool DecodeMore(TCarryOverBuffer& buffer);

    // The run's size and position bound what is decoded.
    TMPCIn& Input;
    // The width this reader was opened at: a later setting is the next
    // reader's.
    const std::uint32_t OutBits;
    TMPCDecoder Decoder;
    // Samples per channel as the stream header states them; negative when
    // it does not.
    std::int64_t StatedSamples = 0;
    // Carried bytes belong to the file and run they were decoded in.
    TCarryOverBuffer Pcm;
};

TMPCIn::TMPCIn() : TAuTaggedFileIn("File for input is not opened!") {
    MPCLibrary().RequireLoaded();
}

void TMPCIn::SetOutBitsPerSample(std::uint32_t value) {
    std::lock_guard lock(OpenLock);
    // A run delivers one width from its start to its end.
    if (FActive) return;
    const std::uint32_t bits = pcm::WholeByteBits(value);
    if (bits == FOutBitsPerSample) return;
    FOutBitsPerSample = bits;
    // The format already read states the old width.
    ReopenReader();
}


std::unique_ptr<TAuReader> TMPCIn::OpenReader(const TReaderSource& source) {
    // A file that does not open leaves no tag of the one before.
    APEv2Tags().Clear();
    auto file = std::make_unique<TFile>(*this, source);
    // Answered by SampleCount until a run counts its own range.
    FSampleCount = file->StatedSamples;
    return file;
}

TStream& TMPCIn::TFile::AfterTag(TStream& stream, TAPEv2Tags& tags) {
    ReadAPEv2Tag(stream, tags);
    stream.Seek(0, TSeekOrigin::soBeginning);
    return stream;
}

TMPCIn::TFile::TFile(TMPCIn& input, const TReaderSource& source)
    : TAuReader(source, kOpenMode),
      Input(input),
      OutBits(input.FOutBitsPerSample),
      Decoder(AfterTag(Stream(), input.APEv2Tags()), FileName()) {
    StatedSamples = Decoder.LengthSamples();
    const std::int64_t samples = StatedSamples;
    FFormat.Seekable = true;
    FFormat.SampleRate = Decoder.SampleFrequency();
    FFormat.Channels = Decoder.ChannelCount();
    FFormat.BitsPerSample = OutBits;
    FFormat.Size = samples < 0 ? -1 : samples * FFormat.FrameBytes();
    // The stream header counts the samples.
    FFormat.SizeExact = samples > 0;
}

bool TMPCIn::TFile::DecodeMore(TCarryOverBuffer& buffer) {
    // Not cleared: only the values the frame decoded are read, and clearing
    // the whole array took more time than packing them.
    std::array<float, TMPCDecoder::kSampleBufferFloats> samples;
    const std::uint32_t frames = Decoder.Decode(samples.data());
    if (frames == 0 || frames == TMPCDecoder::kDecodeError) return false;
    const std::size_t count = static_cast<std::size_t>(frames) * Decoder.ChannelCount();
    if (count > samples.size()) return false;
    const unsigned width = pcm::SampleBytes(OutBits);
    pcm::PackFloats(samples.data(), count, width, buffer.Append(count * width));
    return true;
}

void TMPCIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (Bytes == 0) return;
    const std::int64_t size = Input.FSize;
    if (size >= 0) {
        const std::int64_t left = std::max<std::int64_t>(size - Input.FPosition, 0);
        if (Bytes > left) Bytes = static_cast<std::uint32_t>(left);
    }
    Buffer = Pcm.Fill(Bytes, [this](TCarryOverBuffer& buffer) { return DecodeMore(buffer); });
    // Everything decoded before a refused read has been handed out by now.
    if (Bytes == 0) Decoder.RaiseReadFailure();
}

bool TMPCIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    // Bytes carried from before the seek would otherwise come first.
    Pcm.Clear();
    // Bands filled with noise draw on a generator that runs on through every
    // frame from the start of the stream. The library's seek starts decoding
    // afresh at the packet that holds the sample, with the generator where
    // it stood, so whatever follows differs from a straight decode. Only
    // decoding every frame before the sample is exact.
    if (SampleNo < 0 || !Decoder.Restart()) return false;
    const auto decodeMore = [this](TCarryOverBuffer& buffer) { return DecodeMore(buffer); };
    constexpr std::int64_t kSkipBytes = 1 << 20;
    for (std::int64_t left = SampleNo * FFormat.FrameBytes(); left > 0;) {
        auto bytes = static_cast<std::uint32_t>(std::min(left, kSkipBytes));
        Pcm.Fill(bytes, decodeMore);
        if (bytes == 0) return false;
        left -= bytes;
    }
    Pcm.ClearBlock();
    return true;
}

}  // namespace corvanel
