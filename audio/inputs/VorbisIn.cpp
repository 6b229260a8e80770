#include "audio/inputs/VorbisIn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/OggPages.h"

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

// Vorbis I lays out 3 to 8 channels otherwise than WAV does (centre second,
// LFE last); the row for n channels names, for each WAV position, the Vorbis
// channel that goes there. (oggdec 1.4.2 reorders 5 to 8 channels wrongly;
// FFmpeg's decoder agrees with this table.)
constexpr std::uint8_t kVorbisChannelOf[9][8] = {
    {}, {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 5, 3, 4}, {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

// The library looks this far for the first page; what has none there is left
// to it to refuse.
constexpr std::int64_t kFirstPageSpan = 65536;

// Reorders whole 16-bit frames in place.
void ToWavOrder(std::uint8_t* pcm, std::size_t bytes, std::uint32_t channels) {
    if (channels < 3 || channels > 8 || channels == 4) return;
    const std::uint8_t* vorbisChannel = kVorbisChannelOf[channels];
    const std::size_t frameBytes = 2 * static_cast<std::size_t>(channels);
    std::uint8_t frame[16];
    for (std::size_t at = 0; at + frameBytes <= bytes; at += frameBytes) {
        std::memcpy(frame, pcm + at, frameBytes);
        for (std::uint32_t c = 0; c < channels; ++c) std::memcpy(pcm + at + 2 * c, frame + 2 * vorbisChannel[c], 2);
    }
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

struct TVorbisIn::TFile final : TAuFileIn::TOpenFile {
    explicit TFile(TVorbisIn& input) : Input(input) {}
    ~TFile() override {
        if (auto clear = reinterpret_cast<decltype(ov_clear)*>(VorbisFileLibrary().Slot(vsClear))) clear(&File);
    }

    // Reached by the callbacks, which run only inside decoding calls.
    TVorbisIn& Input;
    OggVorbis_File File{};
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
    bool Seekable = false;
    // Where the library reported a hole, and in which link; -1 while the
    // samples since the last answer follow on without one.
    std::int64_t HoleAt = -1;
    int HoleLink = -1;
    // The errno of a read the system refused, 0 while none was: the library
    // only learns that the read failed.
    int ReadError = 0;
};

// The library's callbacks over the input's stream. They run inside library
// calls, so nothing is thrown through them. The stream itself is released by
// the input's close, so there is no close callback.
struct TVorbisCallbacks {
    static TVorbisIn::TFile& Self(void* dataSource) { return *static_cast<TVorbisIn::TFile*>(dataSource); }

    static size_t Read(void* destination, size_t size, size_t count, void* dataSource) {
        TVorbisIn::TFile& self = Self(dataSource);
        TStream& stream = *self.Input.Stream;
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
        if (!self.Input.FSeekable) return -1;
        TStream& stream = *self.Input.Stream;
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
    DecodeBuffer.Reserve(kDecodeBufferBytes);
}

std::unique_ptr<TAuFileIn::TOpenFile> TVorbisIn::OpenFile() {
    FFileValid = true;
    FChannels = FSampleRate = FBitsPerSample = 0;
    OpenFileStream(kOpenMode);
    auto file = std::make_unique<TFile>(*this);
    const ov_callbacks callbacks = {&TVorbisCallbacks::Read, &TVorbisCallbacks::Seek, nullptr,
                                    &TVorbisCallbacks::Tell};
    file->OggPos = Stream->Position();
    FindOggEnd(*file);
    // A refusal leaves the record cleared, which the file's release allows.
    if (const int r = Api<decltype(ov_test_callbacks)>(vsTestCallbacks)(file.get(), &file->File, nullptr, 0, callbacks))
        throw OpenFailure(*file, r);
    if (const int r = Api<decltype(ov_test_open)>(vsTestOpen)(&file->File)) throw OpenFailure(*file, r);
    file->Seekable = Api<decltype(ov_seekable)>(vsSeekable)(&file->File) != 0;

    FVorbisTags.Clear();
    const vorbis_comment* comment = Api<decltype(ov_comment)>(vsComment)(&file->File, -1);
    if (comment != nullptr && comment->user_comments != nullptr) {
        std::vector<std::string_view> entries;
        for (char** entry = comment->user_comments; *entry != nullptr; ++entry) entries.emplace_back(*entry);
        ApplyVorbisComments(FVorbisTags, entries, TVorbisCommentRule::vcLastWins);
    }
    const vorbis_info* info = Api<decltype(ov_info)>(vsInfo)(&file->File, -1);
    if (info == nullptr || info->channels <= 0) throw EAuException("Failed to open an ogg file: no stream");
    FChannels = static_cast<std::uint32_t>(info->channels);
    FSampleRate = static_cast<std::uint32_t>(info->rate);
    FBitsPerSample = 16;
    const ogg_int64_t total = Api<decltype(ov_pcm_total)>(vsPcmTotal)(&file->File, -1);
    // A negative answer is the library's "cannot tell" (an unseekable
    // stream): the length is unknown, not negative. So is the length of
    // a stream cut short, which its last page only bounds.
    FSize = total < 0 || file->NoEndPage ? -1 : total * 2 * static_cast<std::int64_t>(FChannels);
    FSizeExact = FSize >= 0 && file->OggEnd != INT64_MAX;
    return file;
}

void TVorbisIn::FindOggEnd(TFile& file) {
    file.OggEnd = INT64_MAX;
    file.NoEndPage = false;
    if (!FSeekable) return;
    const std::int64_t start = file.OggPos;
    try {
        const std::int64_t length = Stream->Size();
        if (start < 0 || length <= start) return;
        std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(length - start, kFirstPageSpan + 4)));
        const std::int64_t got = Stream->ReadFully(head.data(), static_cast<std::int64_t>(head.size()));
        const std::string_view text(reinterpret_cast<const char*>(head.data()), static_cast<std::size_t>(got));
        if (text.find("OggS") != std::string_view::npos) {
            const std::optional<TOggPage> last = LastOggPage(*Stream, start, length);
            // Without a whole page there is nothing for the library to find.
            file.OggEnd = last ? last->End : start;
            file.NoEndPage = last && !last->EndOfStream;
        }
    } catch (...) {
        // The library then reads the stream as it is.
        file.OggEnd = INT64_MAX;
        file.NoEndPage = false;
    }
    try {
        Stream->Seek(start, TSeekOrigin::soBeginning);
    } catch (...) {
    }
}

EAuException TVorbisIn::OpenFailure(const TFile& file, int code) const {
    if (file.ReadError != 0) return EAuException::ReadFailed(FileName(), file.ReadError);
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

bool TVorbisIn::LinkKeepsFormat(TFile& file, std::int64_t sampleNo) {
    const vorbis_info* info = Api<decltype(ov_info)>(vsInfo)(&file.File, file.Link);
    if (info != nullptr && info->channels == static_cast<int>(FChannels) &&
        info->rate == static_cast<long>(FSampleRate)) {
        file.CheckedLink = file.Link;
        return true;
    }
    file.FormatChangeAt = sampleNo;
    return false;
}

void TVorbisIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (!FActive) throw EAuException("The Stream is not opened");
    TFile* file = OpenedFile<TFile>();
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd) && file != nullptr) {
        WindowStart = 0;
        WindowEnd = 0;
        if (!file->LibraryDry && file->FormatChangeAt < 0) {
            auto* read = Api<decltype(ov_read)>(vsRead);
            std::uint8_t* buffer = DecodeBuffer.Data();
            const std::uint32_t frameBytes = 2 * FChannels;
            // Whole frames only: the library answers 0, as at the end, when
            // asked for less than one (5 and 7 channels do not divide the buffer).
            const std::uint32_t capacity = kDecodeBufferBytes / frameBytes * frameBytes;
            const std::int64_t position = FPosition;
            // Positions are the file's, from its first sample, whatever the run's range.
            const auto sampleAt = [&] { return FStartSample + (position + WindowEnd) / frameBytes; };
            int holes = 0;
            while (WindowEnd < capacity) {
                const long got = read(&file->File, reinterpret_cast<char*>(buffer + WindowEnd),
                                      static_cast<int>(capacity - WindowEnd), 0, 2, 1, &file->Link);
                // A hole is a damaged or missing page, after which the library
                // goes on with samples missing; but a stream that cannot seek
                // also reports one where a new link begins. What follows it
                // tells which it was.
                // Each hole consumes data; the bound only guards against a
                // library that says otherwise.
                if (got == OV_HOLE && ++holes < 1024) {
                    if (file->HoleAt < 0) {
                        file->HoleAt = sampleAt();
                        file->HoleLink = file->Link;
                    }
                    continue;
                }
                if (got == OV_HOLE && file->HoleAt < 0) file->HoleAt = sampleAt();
                if (file->HoleAt >= 0 && (got <= 0 || file->Link == file->HoleLink)) {
                    file->DamagedAt = file->HoleAt;
                    file->LibraryDry = true;
                    break;
                }
                file->HoleAt = -1;
                if (got <= 0) {
                    file->LibraryDry = true;
                    break;
                }
                // One answer holds samples of one link only: those of a link
                // in another format are not delivered as this one's.
                if (file->Link != file->CheckedLink && !LinkKeepsFormat(*file, sampleAt())) break;
                // The library's own count, from the pages' granule positions,
                // must have moved by what it handed over; else samples were
                // lost or repeated on the way. (In a stream that cannot seek
                // it counts each link from a granule position yet to come,
                // and holes alone tell of damage.)
                if (file->Seekable &&
                    Api<decltype(ov_pcm_tell)>(vsPcmTell)(&file->File) != sampleAt() + got / frameBytes) {
                    file->DamagedAt = sampleAt();
                    file->LibraryDry = true;
                    break;
                }
                ToWavOrder(buffer + WindowEnd, static_cast<std::size_t>(got), FChannels);
                WindowEnd += static_cast<std::uint32_t>(got);
                // Cut at a known length only: a damaged file whose length the
                // library could not find (0, or -1 when it cannot tell) is
                // read to its end, as ReadData does.
                const std::int64_t size = FSize;
                if (size > 0 && position + WindowEnd >= size) {
                    WindowEnd = static_cast<std::uint32_t>(std::max<std::int64_t>(size - position, 0));
                    if (WindowEnd == 0) FEnded = true;
                    break;
                }
            }
        }
        // Everything before the failure has been handed out by now.
        if (WindowEnd == 0 && file->ReadError != 0) throw EAuException::ReadFailed(FileName(), file->ReadError);
        if (WindowEnd == 0 && file->DamagedAt >= 0) throw EAuException::Damaged(file->DamagedAt);
        if (WindowEnd == 0 && file->FormatChangeAt >= 0)
            throw EAuException("The stream changes its format at sample " + std::to_string(file->FormatChangeAt));
        if (WindowEnd == 0 && file->LibraryDry && file->NoEndPage)
            throw EAuException("The file ends early: the Ogg stream has no end page");
    }
    Buffer = DecodeBuffer.Take(WindowStart, WindowEnd, Bytes);
}

bool TVorbisIn::SeekToSample(std::int64_t& SampleNo) {
    OpenInputFile();
    WindowStart = 0;
    WindowEnd = 0;
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) return false;
    file->LibraryDry = false;
    file->FormatChangeAt = -1;
    file->DamagedAt = -1;
    file->HoleAt = -1;
    return Api<decltype(ov_pcm_seek)>(vsPcmSeek)(&file->File, SampleNo) == 0;
}

}  // namespace corvanel
