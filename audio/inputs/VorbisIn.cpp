#include "audio/inputs/VorbisIn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/OggPages.h"
#include "audio/inputs/PcmPacking.h"

namespace corvanel {
namespace {

#define CORVANEL_VORBISFILE_ENTRIES(X)    \
    X(vsTestCallbacks, ov_test_callbacks) \
    X(vsTestOpen, ov_test_open)           \
    X(vsComment, ov_comment)              \
    X(vsInfo, ov_info)                    \
    X(vsPcmTotal, ov_pcm_total)           \
    X(vsRead, ov_read)                    \
    X(vsPcmTell, ov_pcm_tell)             \
    X(vsSeekable, ov_seekable)            \
    X(vsPcmSeek, ov_pcm_seek)             \
    X(vsClear, ov_clear)
CORVANEL_BINDING_TABLE(TVorbisFileEntries, CORVANEL_VORBISFILE_ENTRIES);
using enum TVorbisFileEntries::TSlot;

// Reading, no sharing: other openers are refused while the file is open.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareExclusive;

template <typename Fn>
Fn* Api(TTypedSlot<TVorbisFileEntries, Fn> slot) {
    return VorbisFileLibrary().Entry<Fn>(slot);
}

}  // namespace

TLibraryBinding& OggLibrary() {
    static TLibraryBinding library("libogg.so.0", {});
    return library;
}

TLibraryBinding& VorbisLibrary() {
    static TLibraryBinding library("libvorbis.so.0", {});
    return library;
}

TLibraryBinding& VorbisEncLibrary() {
    static TLibraryBinding library("libvorbisenc.so.2", {});
    return library;
}

TLibraryBinding& VorbisFileLibrary() {
    static TLibraryBinding library("libvorbisfile.so.3", TVorbisFileEntries::Names);
    return library;
}

struct TVorbisIn::TFile final : TAuReader {
    // Opens the library's record over the stream and reads the first link's
    // format and comments (into the input's tags).
    TFile(TVorbisIn& input, const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;
    // For the callbacks.
    using TAuReader::Stream;

    // The failure of an open the library refused with `code`: the system's
    // reason where a read failed, else the code's meaning.
    EAuException OpenFailure(int code) const;
    // Finds where the Ogg data of a seekable stream ends (see OggEnd).
    void FindOggEnd();
    // Answers whether the link ov_read has just reported has the format the
    // run started with; remembers the sample where it first has not.
    bool LinkKeepsFormat(std::int64_t sampleNo);

    // The library's record, cleared however the open ends: a constructor
    // that fails part-way runs no destructor of its own, only its members'.
    struct TRecord {
        TRecord() = default;
        TRecord(const TRecord&) = delete;
        TRecord& operator=(const TRecord&) = delete;
        // A refused open leaves the record cleared, which ov_clear allows.
        ~TRecord() {
            if (auto clear = reinterpret_cast<decltype(ov_clear)*>(VorbisFileLibrary().Slot(vsClear))) clear(&File);
        }
        OggVorbis_File File{};
    };

    // Reached for the tags, and for the run's range, position and end, which
    // stay the input's.
    TVorbisIn& Input;
    TRecord Record;
    TBlockBuffer DecodeBuffer;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
    // The logical bitstream ov_read reports, and the last one whose format
    // was checked against the run's.
    int Link = -1;
    int CheckedLink = -1;
    // The library ran dry (or failed). Ended is left to ReadData, which sets it
    // when the window is empty, so bytes still in the window are delivered.
    bool LibraryDry = false;
    // The stream position the callbacks keep, and the end they present to
    // the library: just after the last whole Ogg page of a seekable stream,
    // so that whatever follows it (a preallocated file's zeros) is never
    // searched; INT64_MAX when not known.
    std::int64_t OggPos = 0;
    std::int64_t OggEnd = INT64_MAX;
    // A seekable stream whose last page is not an end-of-stream page was cut
    // short: its length is unknown and its run fails where the data ends.
    bool NoEndPage = false;
    // The sample at which a later link changes the rate or channel count;
    // -1 while none has.
    std::int64_t FormatChangeAt = -1;
    // The sample at which the stream was found damaged; -1 while it was not.
    std::int64_t DamagedAt = -1;
    // The library could seek the stream, and so counts its samples from
    // the file's start.
    bool LibrarySeekable = false;
    // Where the library reported a hole, and in which link; -1 while the
    // samples since the last answer follow on without one.
    std::int64_t HoleAt = -1;
    int HoleLink = -1;
    // The errno of a read the system refused, 0 while none was: the library
    // only learns that the read failed.
    int ReadError = 0;
};

// The library's callbacks over the reader's stream. They run inside library
// calls, so nothing is thrown through them. The stream itself is released by
// the reader, after the record, so there is no close callback.
struct TVorbisCallbacks {
    static TVorbisIn::TFile& Self(void* dataSource) { return *static_cast<TVorbisIn::TFile*>(dataSource); }

    static size_t Read(void* destination, size_t size, size_t count, void* dataSource) {
        TVorbisIn::TFile& self = Self(dataSource);
        TStream& stream = self.Stream();
        try {
            const std::int64_t wanted = std::min(static_cast<std::int64_t>(size * count),
                                                 std::max<std::int64_t>(self.OggEnd - self.OggPos, 0));
            const std::int64_t got = wanted == 0 ? 0 : stream.Read(destination, wanted);
            if (got < 0) {
                // The library tells a read error from the end by errno.
                self.ReadError = errno != 0 ? errno : EIO;
                errno = self.ReadError;
                return 0;
            }
            if (got == 0) errno = 0;
            self.OggPos += got;
            return static_cast<size_t>(got);
        } catch (...) {
            errno = EIO;
            return 0;
        }
    }

    static int Seek(void* dataSource, ogg_int64_t offset, int origin) {
        TVorbisIn::TFile& self = Self(dataSource);
        if (!self.Format().Seekable) return -1;
        TStream& stream = self.Stream();
        try {
            std::int64_t moved = -1;
            if (origin == SEEK_CUR) {
                moved = stream.Seek(self.OggPos + offset, TSeekOrigin::soBeginning);
            } else if (origin == SEEK_END) {
                // The end is where the Ogg data ends, when that is known.
                moved = self.OggEnd == INT64_MAX ? stream.Seek(offset, TSeekOrigin::soEnd)
                                                 : stream.Seek(self.OggEnd + offset, TSeekOrigin::soBeginning);
            } else {
                moved = stream.Seek(offset, TSeekOrigin::soBeginning);
            }
            if (moved < 0) return -1;
            self.OggPos = moved;
            // Success is 0, as with fseek: a position narrowed to 32 bits
            // could read as the failure value -1.
            return 0;
        } catch (...) {
            return -1;
        }
    }

    static long Tell(void* dataSource) { return static_cast<long>(Self(dataSource).OggPos); }
};

TVorbisIn::TVorbisIn() {
    OggLibrary().RequireLoaded();
    VorbisLibrary().RequireLoaded();
    VorbisFileLibrary().RequireLoaded();
    VorbisEncLibrary().RequireLoaded();
}

std::unique_ptr<TAuReader> TVorbisIn::OpenReader(const TReaderSource& source) {
    FVorbisTags.Clear();
    return std::make_unique<TFile>(*this, source);
}

TVorbisIn::TFile::TFile(TVorbisIn& input, const TReaderSource& source) : TAuReader(source, kOpenMode), Input(input) {
    // Whether the stream may be moved is the input's to say; the reader keeps
    // it, so that the input's seeks and loops follow it too.
    FFormat.Seekable = Input.FSeekable;
    DecodeBuffer.Reserve(kDecodeBufferBytes);
    const ov_callbacks callbacks = {&TVorbisCallbacks::Read, &TVorbisCallbacks::Seek, nullptr,
                                    &TVorbisCallbacks::Tell};
    OggPos = Stream().Position();
    FindOggEnd();
    OggVorbis_File* file = &Record.File;
    if (const int r = Api<decltype(ov_test_callbacks)>(vsTestCallbacks)(this, file, nullptr, 0, callbacks))
        throw OpenFailure(r);
    if (const int r = Api<decltype(ov_test_open)>(vsTestOpen)(file)) throw OpenFailure(r);
    LibrarySeekable = Api<decltype(ov_seekable)>(vsSeekable)(file) != 0;

    const vorbis_comment* comment = Api<decltype(ov_comment)>(vsComment)(file, -1);
    if (comment != nullptr && comment->user_comments != nullptr) {
        std::vector<std::string_view> entries;
        for (char** entry = comment->user_comments; *entry != nullptr; ++entry) entries.emplace_back(*entry);
        ApplyVorbisComments(Input.FVorbisTags, entries, TVorbisCommentRule::vcLastWins);
    }
    const vorbis_info* info = Api<decltype(ov_info)>(vsInfo)(file, -1);
    if (info == nullptr || info->channels <= 0) throw EAuException("Failed to open an ogg file: no stream");
    FFormat.Channels = static_cast<std::uint32_t>(info->channels);
    FFormat.SampleRate = static_cast<std::uint32_t>(info->rate);
    FFormat.BitsPerSample = 16;
    const ogg_int64_t total = Api<decltype(ov_pcm_total)>(vsPcmTotal)(file, -1);
    // A negative answer is the library's "cannot tell" (an unseekable
    // stream): the length is unknown, not negative. So is the length of
    // a stream cut short, which its last page only bounds.
    FFormat.Size = total < 0 || NoEndPage ? -1 : total * 2 * static_cast<std::int64_t>(FFormat.Channels);
    FFormat.SizeExact = FFormat.Size >= 0 && OggEnd != INT64_MAX;
}

void TVorbisIn::TFile::FindOggEnd() {
    const TOggEnd found = FFormat.Seekable ? corvanel::FindOggEnd(Stream(), OggPos) : TOggEnd{};
    OggEnd = found.End;
    NoEndPage = found.NoEndPage;
}

EAuException TVorbisIn::TFile::OpenFailure(int code) const {
    if (ReadError != 0) return EAuException::ReadFailed(FileName(), ReadError);
    // The library's codes in words, so that a report says more than a number.
    const char* reason = "Unknown library error";
    switch (code) {
        case OV_EREAD: reason = "Read error"; break;
        case OV_EFAULT: reason = "Internal library error"; break;
        case OV_EIMPL: reason = "Feature not implemented"; break;
        case OV_ENOTVORBIS: reason = "Not Vorbis data"; break;
        case OV_EBADHEADER: reason = "Invalid Vorbis header"; break;
        case OV_EVERSION: reason = "Vorbis version mismatch"; break;
        default: break;
    }
    return EAuException("Failed to open an ogg file", reason);
}

bool TVorbisIn::TFile::LinkKeepsFormat(std::int64_t sampleNo) {
    const vorbis_info* info = Api<decltype(ov_info)>(vsInfo)(&Record.File, Link);
    if (info != nullptr && info->channels == static_cast<int>(FFormat.Channels) &&
        info->rate == static_cast<long>(FFormat.SampleRate)) {
        CheckedLink = Link;
        return true;
    }
    FormatChangeAt = sampleNo;
    return false;
}

void TVorbisIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
        WindowStart = 0;
        WindowEnd = 0;
        if (!LibraryDry && FormatChangeAt < 0) {
            auto* read = Api<decltype(ov_read)>(vsRead);
            std::uint8_t* buffer = DecodeBuffer.Data();
            const std::uint32_t channels = FFormat.Channels;
            const std::uint32_t frameBytes = FFormat.FrameBytes();
            // Whole frames only: the library answers 0, as at the end, when
            // asked for less than one (5 and 7 channels do not divide the buffer).
            const std::uint32_t capacity = kDecodeBufferBytes / frameBytes * frameBytes;
            const std::int64_t position = Input.FPosition;
            // Positions are the file's, from its first sample, whatever the run's range.
            const std::int64_t startSample = Input.FStartSample;
            const auto sampleAt = [&] { return startSample + (position + WindowEnd) / frameBytes; };
            int holes = 0;
            while (WindowEnd < capacity) {
                const long got = read(&Record.File, reinterpret_cast<char*>(buffer + WindowEnd),
                                      static_cast<int>(capacity - WindowEnd), 0, 2, 1, &Link);
                // A hole is a damaged or missing page, after which the library
                // goes on with samples missing; but a stream that cannot seek
                // also reports one where a new link begins. What follows it
                // tells which it was.
                // Each hole consumes data; the bound only guards against a
                // library that says otherwise.
                if (got == OV_HOLE && ++holes < 1024) {
                    if (HoleAt < 0) {
                        HoleAt = sampleAt();
                        HoleLink = Link;
                    }
                    continue;
                }
                if (got == OV_HOLE && HoleAt < 0) HoleAt = sampleAt();
                if (HoleAt >= 0 && (got <= 0 || Link == HoleLink)) {
                    DamagedAt = HoleAt;
                    LibraryDry = true;
                    break;
                }
                HoleAt = -1;
                if (got <= 0) {
                    LibraryDry = true;
                    break;
                }
                // One answer holds samples of one link only: those of a link
                // in another format are not delivered as this one's.
                if (Link != CheckedLink && !LinkKeepsFormat(sampleAt())) break;
                // The library's own count, from the pages' granule positions,
                // must have moved by what it handed over; else samples were
                // lost or repeated on the way. (In a stream that cannot seek
                // it counts each link from a granule position yet to come,
                // and holes alone tell of damage.)
                if (LibrarySeekable &&
                    Api<decltype(ov_pcm_tell)>(vsPcmTell)(&Record.File) != sampleAt() + got / frameBytes) {
                    DamagedAt = sampleAt();
                    LibraryDry = true;
                    break;
                }
                pcm::VorbisToWavOrder(buffer + WindowEnd, static_cast<std::size_t>(got) / frameBytes, channels, 2);
                WindowEnd += static_cast<std::uint32_t>(got);
                // Cut at a known length only: a damaged file whose length the
                // library could not find (0, or -1 when it cannot tell) is
                // read to its end, as ReadData does. The run's Size, which
                // its range may have cut.
                const std::int64_t size = Input.FSize;
                if (size > 0 && position + WindowEnd >= size) {
                    WindowEnd = static_cast<std::uint32_t>(std::max<std::int64_t>(size - position, 0));
                    if (WindowEnd == 0) Input.FEnded = true;
                    break;
                }
            }
        }
        // Everything before the failure has been handed out by now.
        if (WindowEnd == 0 && ReadError != 0) throw EAuException::ReadFailed(FileName(), ReadError);
        if (WindowEnd == 0 && DamagedAt >= 0) throw EAuException::Damaged(DamagedAt);
        if (WindowEnd == 0 && FormatChangeAt >= 0)
            throw EAuException("The stream changes its format at sample " + std::to_string(FormatChangeAt));
        if (WindowEnd == 0 && LibraryDry && NoEndPage)
            throw EAuException("The file ends early: the Ogg stream has no end page");
    }
    Buffer = DecodeBuffer.Take(WindowStart, WindowEnd, Bytes);
}

bool TVorbisIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    WindowStart = 0;
    WindowEnd = 0;
    LibraryDry = false;
    FormatChangeAt = -1;
    DamagedAt = -1;
    HoleAt = -1;
    return Api<decltype(ov_pcm_seek)>(vsPcmSeek)(&Record.File, SampleNo) == 0;
}

}  // namespace corvanel
