#include "audio/inputs/MPCIn.h"

#include <pthread.h>

#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/PcmPacking.h"
#include "audio/tags/APEv2Tags.h"

namespace corvanel {
namespace {

enum TMPCSlot : std::size_t {
    msDemuxInit,
    msDemuxExit,
    msDemuxGetInfo,
    msDemuxDecode,
    msDemuxSeekSample,
    msLengthSamples,
};

// The entry point of a slot, after the guard every call runs.
template <typename Fn>
Fn* Guarded(TMPCSlot slot) {
    TLibraryBinding& library = MPCLibrary();
    if (!library.Loaded())
        throw EMPCDecException("MPC decoding library \"" + library.FileName() + "\" not loaded!");
    void* entry = library.Slot(slot);
    if (entry == nullptr)
        throw EMPCDecException(std::string("Function \"") + library.ExportName(slot) +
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
    static TLibraryBinding library("libmpcdec.so.6", {
                                                         "mpc_demux_init",
                                                         "mpc_demux_exit",
                                                         "mpc_demux_get_info",
                                                         "mpc_demux_decode",
                                                         "mpc_demux_seek_sample",
                                                         "mpc_streaminfo_get_length_samples",
                                                     });
    return library;
}

// The reader handed to the library: the wrapper's stream behind five
// callbacks. They run inside library calls, so nothing is thrown through them.
struct TMPCReaderCallbacks {
    static TStream* StreamOf(mpc_reader* reader) {
        auto* self = reader != nullptr ? static_cast<TMPCDecoder*>(reader->data) : nullptr;
        return self != nullptr ? &self->Stream : nullptr;
    }

    static mpc_int32_t Read(mpc_reader* reader, void* destination, mpc_int32_t size) {
        TStream* stream = StreamOf(reader);
        if (stream == nullptr || size < 0) return kFailed;
        try {
            return static_cast<mpc_int32_t>(stream->Read(destination, size));
        } catch (...) {
            return kFailed;
        }
    }

    static mpc_bool_t Seek(mpc_reader* reader, mpc_int32_t offset) {
        TStream* stream = StreamOf(reader);
        if (stream == nullptr) return 0;
        try {
            return stream->Seek(offset, TSeekOrigin::soBeginning) == offset;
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
        TStream* stream = StreamOf(reader);
        if (stream == nullptr) return kFailed;
        try {
            return Narrow(stream->Position());
        } catch (...) {
            return kFailed;
        }
    }

    static mpc_int32_t Size(mpc_reader* reader) {
        TStream* stream = StreamOf(reader);
        if (stream == nullptr) return kFailed;
        try {
            return Narrow(stream->Size());
        } catch (...) {
            return kFailed;
        }
    }

    static mpc_bool_t CanSeek(mpc_reader* reader) { return StreamOf(reader) != nullptr; }
};

TMPCDecoder::TMPCDecoder(TStream& stream) : Stream(stream) {
    Reader.read = &TMPCReaderCallbacks::Read;
    Reader.seek = &TMPCReaderCallbacks::Seek;
    Reader.tell = &TMPCReaderCallbacks::Tell;
    Reader.get_size = &TMPCReaderCallbacks::Size;
    Reader.canseek = &TMPCReaderCallbacks::CanSeek;
    Reader.data = this;
    auto* demuxExit = Guarded<decltype(mpc_demux_exit)>(msDemuxExit);
    auto* getInfo = Guarded<decltype(mpc_demux_get_info)>(msDemuxGetInfo);
    auto* demuxInit = Guarded<decltype(mpc_demux_init)>(msDemuxInit);
    {
        std::unique_lock tables(LibraryTables());
        Demux = demuxInit(&Reader);
    }
    if (Demux == nullptr) throw EMPCDecException("Unable to read stream info!");
    getInfo(Demux, &Info);
    // The demuxer sets its decoder up along with the header; a stream whose
    // format it cannot decode is refused here. The library's synthesis writes
    // one or two channels, which is what the sample buffer is sized for.
    if (Info.channels < 1 || Info.channels > 2 || Info.sample_freq == 0) {
        demuxExit(Demux);
        Demux = nullptr;
        throw EMPCDecException("Unable to initialize MPC decoder!");
    }
}

TMPCDecoder::~TMPCDecoder() {
    if (Demux == nullptr) return;
    // The slot was checked when the decoder was made; it cannot be emptied
    // while the library stays loaded.
    if (auto* demuxExit = reinterpret_cast<decltype(mpc_demux_exit)*>(MPCLibrary().Slot(msDemuxExit)))
        demuxExit(Demux);
}

std::int64_t TMPCDecoder::LengthSamples() {
    return Guarded<decltype(mpc_streaminfo_get_length_samples)>(msLengthSamples)(&Info);
}

std::uint32_t TMPCDecoder::Decode(float* buffer) {
    auto* decode = Guarded<decltype(mpc_demux_decode)>(msDemuxDecode);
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

bool TMPCDecoder::SeekSample(std::int64_t sample) {
    if (sample < 0) return false;
    auto* seek = Guarded<decltype(mpc_demux_seek_sample)>(msDemuxSeekSample);
    // Seeking decodes the frames it passes over.
    std::shared_lock tables(LibraryTables());
    return seek(Demux, static_cast<mpc_uint64_t>(sample)) == MPC_STATUS_OK;
}

// ---- TMPCIn -----------------------------------------------------------------

TMPCIn::TMPCIn() {
    MPCLibrary().RequireLoaded();
    SetOutBitsPerSample(16);
}

struct TMPCIn::TFile final : TAuFileIn::TOpenFile {
    explicit TFile(TStream& stream) : Decoder(stream) {}

    TMPCDecoder Decoder;
    // Carried bytes belong to the file and run they were decoded in.
    TCarryOverBuffer Pcm;
};

void TMPCIn::SetOutBitsPerSample(std::uint32_t value) {
    std::lock_guard lock(OpenLock);
    if (OpenCount() != 0) return;
    FOutBitsPerSample = pcm::WholeByteBits(value);
    FBitsPerSample = FOutBitsPerSample;
}

std::unique_ptr<TAuFileIn::TOpenFile> TMPCIn::OpenFile() {
    FFileValid = false;
    APEv2Tags().Clear();
    if (!StreamAttached && WideFileName().empty()) throw EAuException("File name is not assigned");
    OpenFileStream(kOpenMode);
    ReadAPEv2Tag(*Stream, APEv2Tags());
    Stream->Seek(0, TSeekOrigin::soBeginning);
    auto file = std::make_unique<TFile>(*Stream);
    TMPCDecoder& decoder = file->Decoder;
    FFileValid = true;
    FSeekable = true;
    FSampleRate = decoder.SampleFrequency();
    FChannels = decoder.ChannelCount();
    FSampleCount = decoder.LengthSamples();
    FBitsPerSample = FOutBitsPerSample;
    FPosition = 0;
    FSize = FSampleCount < 0 ? -1
                             : FSampleCount * pcm::SampleBytes(FOutBitsPerSample) * static_cast<std::int64_t>(FChannels);
    // The stream header counts the samples.
    FSizeExact = FSampleCount > 0;
    return file;
}

bool TMPCIn::DecodeMore(TMPCDecoder& decoder, TCarryOverBuffer& buffer) {
    std::array<float, TMPCDecoder::kSampleBufferFloats> samples{};
    const std::uint32_t frames = decoder.Decode(samples.data());
    if (frames == 0 || frames == TMPCDecoder::kDecodeError) return false;
    const std::size_t count = static_cast<std::size_t>(frames) * decoder.ChannelCount();
    if (count > samples.size()) return false;
    const unsigned width = pcm::SampleBytes(FOutBitsPerSample);
    pcm::PackFloats(samples.data(), count, width, buffer.Append(count * width));
    return true;
}

void TMPCIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (!FActive) throw EAuException("File for input is not opened!");
    if (Bytes == 0) return;
    const std::int64_t size = FSize;
    if (size >= 0) {
        const std::int64_t left = std::max<std::int64_t>(size - FPosition, 0);
        if (Bytes > left) Bytes = static_cast<std::uint32_t>(left);
    }
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) {
        Buffer = nullptr;
        Bytes = 0;
        return;
    }
    TMPCDecoder& decoder = file->Decoder;
    Buffer = file->Pcm.Fill(Bytes, [this, &decoder](TCarryOverBuffer& buffer) { return DecodeMore(decoder, buffer); });
}

bool TMPCIn::SeekToSample(std::int64_t& SampleNo) {
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) return false;
    // Bytes carried from before the seek would otherwise come first.
    file->Pcm.Clear();
    return file->Decoder.SeekSample(SampleNo);
}

}  // namespace corvanel
