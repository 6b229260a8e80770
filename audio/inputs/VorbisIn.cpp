#include "audio/inputs/VorbisIn.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "audio/core/AuException.h"

namespace corvanel {
namespace {

enum TVorbisFileSlot : std::size_t {
    vsTestCallbacks,
    vsTestOpen,
    vsComment,
    vsInfo,
    vsPcmTotal,
    vsRead,
    vsPcmSeek,
    vsClear,
};

// Read access, no sharing: other openers are refused while the file is open.
constexpr std::uint16_t kOpenMode = 0x10;

template <typename Fn>
Fn* Api(TVorbisFileSlot slot) {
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
    static TLibraryBinding library("libvorbisfile.so.3", {
                                                             "ov_test_callbacks",
                                                             "ov_test_open",
                                                             "ov_comment",
                                                             "ov_info",
                                                             "ov_pcm_total",
                                                             "ov_read",
                                                             "ov_pcm_seek",
                                                             "ov_clear",
                                                         });
    return library;
}

// The library's callbacks over the input's stream. They run inside library
// calls, so nothing is thrown through them.
struct TVorbisCallbacks {
    static TVorbisIn& Self(void* dataSource) { return *static_cast<TVorbisIn*>(dataSource); }

    static size_t Read(void* destination, size_t size, size_t count, void* dataSource) {
        try {
            const std::int64_t got =
                Self(dataSource).Stream->Read(destination, static_cast<std::int64_t>(size * count));
            if (got < 0) {
                // The library tells a read error from the end by errno.
                errno = EIO;
                return 0;
            }
            return static_cast<size_t>(got);
        } catch (...) {
            errno = EIO;
            return 0;
        }
    }

    static int Seek(void* dataSource, ogg_int64_t offset, int origin) {
        TVorbisIn& self = Self(dataSource);
        if (!self.FSeekable) return -1;
        const TSeekOrigin from = origin == SEEK_CUR   ? TSeekOrigin::soCurrent
                                 : origin == SEEK_END ? TSeekOrigin::soEnd
                                                      : TSeekOrigin::soBeginning;
        try {
            // Success is 0, as with fseek: a position narrowed to 32 bits
            // could read as the failure value -1.
            return self.Stream->Seek(offset, from) < 0 ? -1 : 0;
        } catch (...) {
            return -1;
        }
    }

    static int Close(void* dataSource) {
        TVorbisIn& self = Self(dataSource);
        try {
            if (self.StreamAttached) {
                self.Stream->Seek(0, TSeekOrigin::soBeginning);
            } else {
                self.ReleaseFileStream();
            }
        } catch (...) {
        }
        return 0;
    }

    static long Tell(void* dataSource) {
        try {
            return static_cast<long>(Self(dataSource).Stream->Position());
        } catch (...) {
            return -1;
        }
    }
};

TVorbisIn::TVorbisIn() {
    OggLibrary().RequireLoaded();
    VorbisLibrary().RequireLoaded();
    VorbisFileLibrary().RequireLoaded();
    VorbisEncLibrary().RequireLoaded();
    DecodeBuffer.Reserve(kDecodeBufferBytes);
}

TVorbisIn::~TVorbisIn() {
    CloseInputFile();
}

void TVorbisIn::OpenInputFile() {
    std::lock_guard lock(OpenLock);
    if (FOpenCount != 0) return;
    FFileValid = true;
    FChannels = FSampleRate = FBitsPerSample = 0;
    if (!StreamAttached) {
        // A file that cannot be opened leaves the input closed, silently; the
        // next format query tries again.
        try {
            OpenFileStream(kOpenMode);
        } catch (...) {
            FFileValid = false;
            return;
        }
    }
    auto refuse = [this](int code) {
        // The library has cleared its record without calling close.
        ReleaseFileStream();
        std::memset(&File, 0, sizeof File);
        throw EAuException("Failed to open an ogg file: " + std::to_string(code));
    };
    const ov_callbacks callbacks = {&TVorbisCallbacks::Read, &TVorbisCallbacks::Seek, &TVorbisCallbacks::Close,
                                    &TVorbisCallbacks::Tell};
    try {
        if (const int r = Api<decltype(ov_test_callbacks)>(vsTestCallbacks)(this, &File, nullptr, 0, callbacks))
            refuse(r);
        if (const int r = Api<decltype(ov_test_open)>(vsTestOpen)(&File)) refuse(r);
    } catch (const EAuException&) {
        ReleaseFileStream();
        throw;
    }
    // From here on the record is open: a failure is released through ov_clear.
    FOpenCount = 1;
    try {
        FVorbisTags.Clear();
        const vorbis_comment* comment = Api<decltype(ov_comment)>(vsComment)(&File, -1);
        if (comment != nullptr && comment->user_comments != nullptr) {
            std::vector<std::string_view> entries;
            for (char** entry = comment->user_comments; *entry != nullptr; ++entry) entries.emplace_back(*entry);
            ApplyVorbisComments(FVorbisTags, entries, TVorbisCommentRule::vcLastWins);
        }
        const vorbis_info* info = Api<decltype(ov_info)>(vsInfo)(&File, -1);
        if (info == nullptr || info->channels <= 0) throw EAuException("Failed to open an ogg file: no stream");
        FChannels = static_cast<std::uint32_t>(info->channels);
        FSampleRate = static_cast<std::uint32_t>(info->rate);
        FBitsPerSample = 16;
        const ogg_int64_t total = Api<decltype(ov_pcm_total)>(vsPcmTotal)(&File, -1);
        // A negative answer is the library's "cannot tell" (an unseekable
        // stream): the length is unknown, not negative.
        FSize = total < 0 ? -1 : total * 2 * static_cast<std::int64_t>(FChannels);
    } catch (...) {
        CloseInputFile();
        throw;
    }
    Link = -1;
    LibraryDry = false;
}

void TVorbisIn::CloseInputFile() {
    std::lock_guard lock(OpenLock);
    if (FOpenCount <= 0) return;
    FOpenCount = 0;
    // ov_clear hands the stream to the close callback; without it (a library
    // lacking the entry point) the stream is released here.
    if (auto clear = reinterpret_cast<decltype(ov_clear)*>(VorbisFileLibrary().Slot(vsClear))) {
        clear(&File);
    } else {
        TVorbisCallbacks::Close(this);
    }
    std::memset(&File, 0, sizeof File);
}

void TVorbisIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (!FActive) throw EAuException("The Stream is not opened");
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
        WindowStart = 0;
        WindowEnd = 0;
        if (!LibraryDry && FOpenCount > 0) {
            auto* read = Api<decltype(ov_read)>(vsRead);
            std::uint8_t* buffer = DecodeBuffer.Data();
            int holes = 0;
            while (WindowEnd < kDecodeBufferBytes) {
                const long got = read(&File, reinterpret_cast<char*>(buffer + WindowEnd),
                                      static_cast<int>(kDecodeBufferBytes - WindowEnd), 0, 2, 1, &Link);
                // A hole (a damaged or missing page) is reported once, and
                // decoding goes on after it; each one consumes data, and the
                // bound only guards against a library that says otherwise.
                if (got == OV_HOLE && ++holes < 1024) continue;
                if (got <= 0) {
                    LibraryDry = true;
                    break;
                }
                WindowEnd += static_cast<std::uint32_t>(got);
                // Cut at a known length only: a damaged file whose length the
                // library could not find (0, or -1 when it cannot tell) is
                // read to its end, as ReadData does.
                const std::int64_t size = FSize;
                const std::int64_t position = FPosition;
                if (size > 0 && position + WindowEnd >= size) {
                    WindowEnd = static_cast<std::uint32_t>(std::max<std::int64_t>(size - position, 0));
                    if (WindowEnd == 0) FEnded = true;
                    break;
                }
            }
        }
    }
    Buffer = DecodeBuffer.Take(WindowStart, WindowEnd, Bytes);
}

bool TVorbisIn::SeekToSample(std::int64_t& SampleNo) {
    OpenInputFile();
    WindowStart = 0;
    WindowEnd = 0;
    LibraryDry = false;
    if (FOpenCount <= 0) return false;
    return Api<decltype(ov_pcm_seek)>(vsPcmSeek)(&File, SampleNo) == 0;
}

}  // namespace corvanel
