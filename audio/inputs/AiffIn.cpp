#include "audio/inputs/AiffIn.h"

#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/ByteOrder.h"
#include "audio/core/TextCodec.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/PcmPacking.h"

namespace corvanel {
namespace {

#define CORVANEL_SNDFILE_ENTRIES(X)     \
    X(sfOpenVirtual, sf_open_virtual)   \
    X(sfClose, sf_close)                \
    X(sfReadfInt, sf_readf_int)         \
    X(sfReadfFloat, sf_readf_float)     \
    X(sfSeek, sf_seek)                  \
    X(sfGetString, sf_get_string)       \
    X(sfStrError, sf_strerror)
CORVANEL_BINDING_TABLE(TSndfileEntries, CORVANEL_SNDFILE_ENTRIES);
using enum TSndfileEntries::TSlot;

// Reading, while others may read and write the file.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;
// Frames decoded per refill of the block buffer.
constexpr sf_count_t kBlockFrames = 4096;
// An ID3 chunk larger than this is not a tag anyone wrote for these files.
constexpr std::uint32_t kLargestId3Chunk = 16u << 20;

template <typename Fn>
Fn* Api(TTypedSlot<TSndfileEntries, Fn> slot) {
    return SndfileLibrary().Entry<Fn>(slot);
}

template <typename Fn>
Fn* OptionalApi(TTypedSlot<TSndfileEntries, Fn> slot) {
    return reinterpret_cast<Fn*>(SndfileLibrary().Slot(slot));
}

// What the chunk headers say, read before the library sees the file: the
// library sizes the sound data by what the file holds and drops the COMM
// chunk's frame count, which is the only statement of the length there is.
struct TChunkMap {
    bool HasCommon = false;
    std::int64_t StatedFrames = 0;
    bool HasSound = false;
    // The file ends before the first byte of sound data.
    bool EndsBeforeSound = false;
    std::int64_t Id3Offset = -1;
    std::uint32_t Id3Size = 0;
};

// Text of the old chunks is bytes of no stated encoding: UTF-8 where it
// reads as such, else ISO-8859-1 as the Macintosh tools wrote it.
std::u16string ChunkText(const char* text) {
    const std::string_view bytes(text);
    const std::u16string wide = Utf8ToUtf16(bytes);
    if (wide.find(u'\uFFFD') == std::u16string::npos) return wide;
    return Utf8ToUtf16(Latin1ToUtf8(bytes));
}

// A descriptor of memory only, closed with its owner.
class TMemoryFile {
public:
    TMemoryFile() : Fd(::memfd_create("corvanel-aiff-id3", MFD_CLOEXEC)) {}
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;
    ~TMemoryFile() {
        if (Fd >= 0) ::close(Fd);
    }
    int Handle() const { return Fd; }

private:
    int Fd;
};

}  // namespace

TLibraryBinding& SndfileLibrary() {
    static TLibraryBinding library("libsndfile.so.1", TSndfileEntries::Names);
    return library;
}

struct TAiffIn::TFile final : TAuReader {
    TFile(TAiffIn& input, const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;
    // For the callbacks.
    using TAuReader::Stream;

    TChunkMap MapChunks();
    void ReadTags(const TChunkMap& chunks);

    struct TSndfileCloser {
        void operator()(SNDFILE* file) const {
            if (auto close = OptionalApi<decltype(sf_close)>(sfClose)) close(file);
        }
    };

    TAiffIn& Input;
    SF_VIRTUAL_IO Io{};
    std::unique_ptr<SNDFILE, TSndfileCloser> File;
    // The length the COMM chunk states, and what the sound data holds of it.
    std::int64_t StatedFrames = 0;
    std::int64_t HeldFrames = 0;
    // The next frame the library delivers.
    std::int64_t NextFrame = 0;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
    std::vector<std::int32_t> Samples;
    std::vector<float> Floats;
    TBlockBuffer Block;
    // The errno of a read the system refused, 0 while none was: the library
    // only learns that the read came short.
    int ReadError = 0;
};

// The library's view of the reader's stream. They run inside library calls,
// so nothing may be thrown through them: a failure is the -1 or short count
// the library expects.
struct TSndfileCallbacks {
    static TAiffIn::TFile& Self(void* data) { return *static_cast<TAiffIn::TFile*>(data); }

    static sf_count_t Length(void* data) {
        try {
            return Self(data).Stream().Size();
        } catch (...) {
            return -1;
        }
    }

    static sf_count_t Seek(sf_count_t offset, int whence, void* data) {
        try {
            const TSeekOrigin origin = whence == SEEK_CUR   ? TSeekOrigin::soCurrent
                                       : whence == SEEK_END ? TSeekOrigin::soEnd
                                                            : TSeekOrigin::soBeginning;
            return Self(data).Stream().Seek(offset, origin);
        } catch (...) {
            return -1;
        }
    }

    static sf_count_t Read(void* buffer, sf_count_t count, void* data) {
        TAiffIn::TFile& self = Self(data);
        try {
            auto* p = static_cast<std::uint8_t*>(buffer);
            sf_count_t done = 0;
            while (done < count) {
                const std::int64_t got = self.Stream().Read(p + done, count - done);
                if (got < 0) {
                    self.ReadError = errno != 0 ? errno : EIO;
                    break;
                }
                if (got == 0) break;
                done += got;
            }
            return done;
        } catch (...) {
            if (self.ReadError == 0) self.ReadError = EIO;
            return 0;
        }
    }

    static sf_count_t Write(const void*, sf_count_t, void*) { return 0; }

    static sf_count_t Tell(void* data) {
        try {
            return Self(data).Stream().Position();
        } catch (...) {
            return -1;
        }
    }
};

TAiffIn::TAiffIn() {
    SndfileLibrary().RequireLoaded();
}

std::unique_ptr<TAuReader> TAiffIn::OpenReader(const TReaderSource& source) {
    FTags.Clear();
    return std::make_unique<TFile>(*this, source);
}

TChunkMap TAiffIn::TFile::MapChunks() {
    TChunkMap map;
    std::uint8_t header[12];
    if (ReadAt(0, header, 12) != 12 || !bytes::HasId(header, "FORM") ||
        !(bytes::HasId(header + 8, "AIFF") || bytes::HasId(header + 8, "AIFC")))
        throw EAuException("Not a valid audio file");
    const std::int64_t end = Stream().Size();
    std::int64_t at = 12;
    bool cut = false;
    std::int64_t sound = -1;
    while (at < end) {
        std::uint8_t chunk[14];
        if (ReadAt(at, chunk, 8) != 8) {
            cut = true;
            break;
        }
        const std::uint32_t size = bytes::GetBE32(chunk + 4);
        if (bytes::HasId(chunk, "COMM") && !map.HasCommon) {
            // Channels (2 bytes), then the frame count.
            if (size < 6 || ReadAt(at + 8, chunk + 8, 6) != 6) {
                cut = true;
                break;
            }
            map.HasCommon = true;
            map.StatedFrames = bytes::GetBE32(chunk + 10);
        } else if (bytes::HasId(chunk, "SSND") && !map.HasSound) {
            map.HasSound = true;
            sound = at;
        } else if (bytes::HasId(chunk, "ID3 ") || bytes::HasId(chunk, "id3 ")) {
            map.Id3Offset = at + 8;
            map.Id3Size = size;
        }
        // Chunks of odd length are padded to an even one.
        at += 8 + std::int64_t{size} + (size & 1);
    }
    // A sound chunk cut before its first frame (its header is 16 bytes) holds
    // nothing either.
    map.EndsBeforeSound = (cut || at > end) && (!map.HasSound || end <= sound + 16);
    Stream().Seek(0, TSeekOrigin::soBeginning);
    return map;
}

TAiffIn::TFile::TFile(TAiffIn& input, const TReaderSource& source) : TAuReader(source, kOpenMode), Input(input) {
    const TChunkMap chunks = MapChunks();
    if (!chunks.HasCommon) throw EAuException("Not a valid audio file");
    // Cut before its sound data, the library refuses the file for want of
    // one; the header has said how long it is.
    if (chunks.EndsBeforeSound && chunks.StatedFrames > 0)
        throw EAuException::EndsEarly(0, chunks.StatedFrames);

    Io = {&TSndfileCallbacks::Length, &TSndfileCallbacks::Seek, &TSndfileCallbacks::Read, &TSndfileCallbacks::Write,
          &TSndfileCallbacks::Tell};
    SF_INFO info{};
    File.reset(Api<decltype(sf_open_virtual)>(sfOpenVirtual)(&Io, SFM_READ, &info, this));
    if (ReadError != 0) throw EAuException::ReadFailed(FileName(), ReadError);
    if (File == nullptr) throw EAuException("Not a valid audio file", Api<decltype(sf_strerror)>(sfStrError)(nullptr));
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_AIFF) throw EAuException("Not a valid audio file");
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            FFormat.BitsPerSample = 8;
            break;
        case SF_FORMAT_PCM_16:
            FFormat.BitsPerSample = 16;
            break;
        case SF_FORMAT_PCM_24:
            FFormat.BitsPerSample = 24;
            break;
        case SF_FORMAT_PCM_32:
            FFormat.BitsPerSample = 32;
            break;
        case SF_FORMAT_FLOAT:
            FFormat.BitsPerSample = 32;
            FFormat.Float = true;
            break;
        case SF_FORMAT_DOUBLE:
            // The WAV writer writes 32-bit floats only, and narrowing would
            // not give the file's audio.
            throw EAuException("AIFF 64-bit float audio is not supported");
        default:
            throw EAuException("This AIFF-C compression is not supported");
    }
    if (info.channels <= 0 || info.samplerate <= 0) throw EAuException("Not a valid audio file");
    FFormat.Channels = static_cast<std::uint32_t>(info.channels);
    FFormat.SampleRate = static_cast<std::uint32_t>(info.samplerate);
    StatedFrames = chunks.StatedFrames;
    HeldFrames = std::min<std::int64_t>(StatedFrames, info.frames);
    FFormat.Size = StatedFrames * FFormat.FrameBytes();
    FFormat.SizeExact = true;
    FFormat.Seekable = true;
    FFormat.FrameSpacing = 1;
    ReadTags(chunks);
}

void TAiffIn::TFile::ReadTags(const TChunkMap& chunks) {
    TId3v2Tags& tags = Input.FTags;
    if (chunks.Id3Offset >= 0 && chunks.Id3Size >= TId3v2Header::kSize && chunks.Id3Size <= kLargestId3Chunk) {
        // The tag reader reads a descriptor, which an attached stream has
        // none of: the chunk's bytes are handed over in memory.
        const std::int64_t resume = Stream().Position();
        std::vector<std::uint8_t> bytes(chunks.Id3Size);
        const std::int64_t got = ReadAt(chunks.Id3Offset, bytes.data(), chunks.Id3Size);
        TMemoryFile memory;
        if (got > 0 && memory.Handle() >= 0 &&
            ::write(memory.Handle(), bytes.data(), static_cast<std::size_t>(got)) == got &&
            ::lseek(memory.Handle(), 0, SEEK_SET) == 0) {
            tags.ReadFromFile(memory.Handle());
        }
        // The library reads on from where it left the stream.
        Stream().Seek(resume, TSeekOrigin::soBeginning);
    }
    auto getString = Api<decltype(sf_get_string)>(sfGetString);
    if (const char* title = getString(File.get(), SF_STR_TITLE); title != nullptr && tags.Title().empty())
        tags.SetTitle(ChunkText(title));
    if (const char* artist = getString(File.get(), SF_STR_ARTIST); artist != nullptr && tags.Artist().empty())
        tags.SetArtist(ChunkText(artist));
}

void TAiffIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    Buffer = nullptr;
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
        WindowStart = 0;
        WindowEnd = 0;
        if (NextFrame >= HeldFrames) {
            // Short of the stated length the run fails as a cut file.
            Bytes = 0;
            return;
        }
        const sf_count_t frames = std::min<sf_count_t>(kBlockFrames, HeldFrames - NextFrame);
        const std::size_t channels = FFormat.Channels;
        Samples.resize(static_cast<std::size_t>(frames) * channels);
        sf_count_t got = 0;
        if (FFormat.Float) {
            // Float to float the library only swaps the bytes: the values
            // arrive as the file holds them, and go on as their bits.
            Floats.resize(Samples.size());
            got = Api<decltype(sf_readf_float)>(sfReadfFloat)(File.get(), Floats.data(), frames);
            if (got > 0) std::memcpy(Samples.data(), Floats.data(), static_cast<std::size_t>(got) * channels * 4);
        } else {
            got = Api<decltype(sf_readf_int)>(sfReadfInt)(File.get(), Samples.data(), frames);
        }
        if (ReadError != 0) throw EAuException::ReadFailed(FileName(), ReadError);
        if (got <= 0) {
            HeldFrames = NextFrame;
            Bytes = 0;
            return;
        }
        NextFrame += got;
        // The library hands every integer depth over in the top bits of 32.
        const unsigned shift = FFormat.Float ? 0 : 32 - FFormat.BitsPerSample;
        const std::size_t count = static_cast<std::size_t>(got) * channels;
        if (shift > 0) {
            for (std::size_t i = 0; i < count; ++i) Samples[i] >>= shift;
        }
        const unsigned width = FFormat.BitsPerSample / 8;
        pcm::PackInterleaved(Samples.data(), count, width, Block.Reserve(count * width));
        WindowEnd = static_cast<std::uint32_t>(count * width);
    }
    // Whole sample frames where the request holds one; a smaller request gets
    // what it asks for, so that it does not read as the end of the data.
    std::uint32_t count = Bytes;
    if (frameBytes > 0 && count >= frameBytes) count -= count % frameBytes;
    Buffer = Block.Take(WindowStart, WindowEnd, count);
    Bytes = count;
}

bool TAiffIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    WindowStart = 0;
    WindowEnd = 0;
    if (SampleNo < 0 || SampleNo > StatedFrames) return false;
    // Past the sound data the file holds, nothing is left to deliver: the
    // run ends there, early.
    if (SampleNo >= HeldFrames) {
        NextFrame = SampleNo;
        return true;
    }
    if (Api<decltype(sf_seek)>(sfSeek)(File.get(), SampleNo, SEEK_SET) != SampleNo) {
        if (ReadError != 0) throw EAuException::ReadFailed(FileName(), ReadError);
        return false;
    }
    NextFrame = SampleNo;
    return true;
}

}  // namespace corvanel
