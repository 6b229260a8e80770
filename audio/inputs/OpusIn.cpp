#include "audio/inputs/OpusIn.h"

// The binding takes the entry points' types as template arguments, where the
// header's warn-unused-result and non-null attributes would only be dropped
// with a warning; declared without them, the types are the same.
#define OP_GNUC_PREREQ(major, minor) 0
#include <opusfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/ByteOrder.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/OggPages.h"
#include "audio/inputs/PcmPacking.h"
#include "audio/inputs/VorbisIn.h"

namespace corvanel {
namespace {

#define CORVANEL_OPUSFILE_ENTRIES(X)          \
    X(osOpenCallbacks, op_open_callbacks)     \
    X(osFree, op_free)                        \
    X(osSeekable, op_seekable)                \
    X(osHead, op_head)                        \
    X(osTags, op_tags)                        \
    X(osPcmTotal, op_pcm_total)               \
    X(osReadFloat, op_read_float)             \
    X(osPcmSeek, op_pcm_seek)
CORVANEL_BINDING_TABLE(TOpusFileEntries, CORVANEL_OPUSFILE_ENTRIES);
using enum TOpusFileEntries::TSlot;

// Reading, while others may read too.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyWrite;

// Every stream decodes at this rate, whatever rate its header names.
constexpr std::uint32_t kOpusRate = 48000;

// The library hands out at most one packet per call, 120 ms at the most.
constexpr std::size_t kPacketFrames = 5760;

template <typename Fn>
Fn* Api(TTypedSlot<TOpusFileEntries, Fn> slot) {
    return OpusFileLibrary().Entry<Fn>(slot);
}

bool ReordersChannels(const OpusHead& head) {
    return head.mapping_family == 1 && head.channel_count >= 3 && head.channel_count <= 8 && head.channel_count != 4;
}

// The library's codes in words, so that a report says more than a number.
const char* OpusReason(int code) {
    switch (code) {
        case OP_EREAD: return "Read error";
        case OP_EFAULT: return "Internal library error";
        case OP_EIMPL: return "Feature not implemented";
        case OP_EINVAL: return "Invalid argument";
        case OP_ENOTFORMAT: return "Not Opus data";
        case OP_EBADHEADER: return "Invalid Opus header";
        case OP_EVERSION: return "Opus version mismatch";
        case OP_EBADPACKET: return "Invalid packet";
        case OP_EBADLINK: return "Invalid link";
        case OP_EBADTIMESTAMP: return "Invalid timestamp";
        default: return "Unknown library error";
    }
}

}  // namespace

TLibraryBinding& OpusLibrary() {
    static TLibraryBinding library("libopus.so.0", {});
    return library;
}

TLibraryBinding& OpusFileLibrary() {
    static TLibraryBinding library("libopusfile.so.0", TOpusFileEntries::Names);
    return library;
}

struct TOpusIn::TFile final : TAuReader {
    // Opens the stream with the library and reads the comments into the input's tags.
    TFile(TOpusIn& input, const TReaderSource& source);
    ~TFile() override {
        if (File == nullptr) return;
        if (auto free = reinterpret_cast<decltype(op_free)*>(OpusFileLibrary().Slot(osFree))) free(File);
    }

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;
    // For the callbacks.
    using TAuReader::Stream;

    // Finds where the Ogg data ends and whether its last page ends the stream.
    void FindOggEnd();
    // Whether the pages up to the first that ends audio are whole and true.
    bool StartIntact();
    // Decodes packets until one gives samples at or after SkipTo, or the
    // library runs dry; fills Pcm and the window, or notes why it stopped.
    void Refill();
    bool LinkKeepsFormat(int link);
    EAuException OpenFailure(int code) const;

    // Reached by the callbacks, which run only inside library calls.
    TOpusIn& Input;
    OggOpusFile* File = nullptr;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
    std::vector<float> Floats;
    std::vector<std::uint8_t> Pcm;
    // The first link's layout; every link delivered must keep it.
    bool Reorder = false;
    int CheckedLink = -1;
    // The sample the library hands out next, from the stream's start, and
    // the first one the run wants (a seek's target).
    std::int64_t Position = 0;
    std::int64_t SkipTo = 0;
    // The stream's length from its granule positions; -1 when not known.
    std::int64_t Total = -1;
    // The library ran dry, or stopped at Failure, which is raised once the
    // window is empty so that everything before it is delivered.
    bool Dry = false;
    std::optional<EAuException> Failure;
    // The stream position the callbacks keep, and the end they present to
    // the library: just after the last whole Ogg page of a seekable stream,
    // so that whatever follows it (a preallocated file's zeros) is never
    // searched; INT64_MAX when not known.
    std::int64_t OggPos = 0;
    std::int64_t OggEnd = INT64_MAX;
    // A seekable stream whose last page does not end the stream was cut
    // short: its length is unknown and its run fails where the data ends.
    bool NoEndPage = false;
    // The first audio page is damaged. The library then starts the stream
    // at the next page, with no hole to tell of it, and counts its length
    // from there; every run fails at the start instead.
    bool StartLost = false;
    // The errno of a read the system refused, 0 while none was: the library
    // only learns that the read failed.
    int ReadError = 0;
};

// The library's callbacks over the reader's stream. They run inside library
// calls, so nothing is thrown through them. The stream itself belongs to the
// reader, so there is no close callback.
struct TOpusCallbacks {
    static TOpusIn::TFile& Self(void* stream) { return *static_cast<TOpusIn::TFile*>(stream); }

    static int Read(void* stream, unsigned char* buffer, int bytes) {
        TOpusIn::TFile& self = Self(stream);
        try {
            const std::int64_t wanted =
                std::min<std::int64_t>(bytes, std::max<std::int64_t>(self.OggEnd - self.OggPos, 0));
            const std::int64_t got = wanted <= 0 ? 0 : self.Stream().Read(buffer, wanted);
            if (got < 0) {
                self.ReadError = errno != 0 ? errno : EIO;
                return -1;
            }
            self.OggPos += got;
            return static_cast<int>(got);
        } catch (...) {
            if (self.ReadError == 0) self.ReadError = EIO;
            return -1;
        }
    }

    static int Seek(void* stream, opus_int64 offset, int whence) {
        TOpusIn::TFile& self = Self(stream);
        try {
            std::int64_t target = offset;
            if (whence == SEEK_CUR) {
                target = self.OggPos + offset;
            } else if (whence == SEEK_END) {
                // The end is where the Ogg data ends, when that is known.
                target = (self.OggEnd == INT64_MAX ? self.Stream().Size() : self.OggEnd) + offset;
            }
            if (target < 0) return -1;
            const std::int64_t moved = self.Stream().Seek(target, TSeekOrigin::soBeginning);
            if (moved != target) return -1;
            self.OggPos = moved;
            return 0;
        } catch (...) {
            return -1;
        }
    }

    static opus_int64 Tell(void* stream) { return Self(stream).OggPos; }
};

TOpusIn::TOpusIn() {
    OggLibrary().RequireLoaded();
    OpusLibrary().RequireLoaded();
    OpusFileLibrary().RequireLoaded();
}

std::unique_ptr<TAuReader> TOpusIn::OpenReader(const TReaderSource& source) {
    FVorbisTags.Clear();
    return std::make_unique<TFile>(*this, source);
}

TOpusIn::TFile::TFile(TOpusIn& input, const TReaderSource& source) : TAuReader(source, kOpenMode), Input(input) {
    OggPos = Stream().Position();
    FindOggEnd();
    StartLost = Input.FSeekable && !StartIntact();
    // Without seek and tell the library reads the stream straight through,
    // as it must one that cannot seek; it then cannot tell the length.
    const bool seekable = Input.FSeekable;
    const OpusFileCallbacks callbacks = {&TOpusCallbacks::Read, seekable ? &TOpusCallbacks::Seek : nullptr,
                                         seekable ? &TOpusCallbacks::Tell : nullptr, nullptr};
    int error = 0;
    File = Api<decltype(op_open_callbacks)>(osOpenCallbacks)(this, &callbacks, nullptr, 0, &error);
    if (File == nullptr) throw OpenFailure(error);

    const OpusHead* head = Api<decltype(op_head)>(osHead)(File, -1);
    if (head == nullptr || head->channel_count <= 0) throw EAuException("Failed to open an Opus file: no stream");
    Reorder = ReordersChannels(*head);
    const OpusTags* tags = Api<decltype(op_tags)>(osTags)(File, -1);
    if (tags != nullptr && tags->user_comments != nullptr) {
        std::vector<std::string_view> entries;
        for (int i = 0; i < tags->comments; ++i) {
            if (tags->user_comments[i] == nullptr) continue;
            entries.emplace_back(tags->user_comments[i], static_cast<std::size_t>(std::max(tags->comment_lengths[i], 0)));
        }
        ApplyVorbisComments(Input.FVorbisTags, entries, TVorbisCommentRule::vcFirstWins);
    }

    FFormat.BitsPerSample = 16;
    FFormat.SampleRate = kOpusRate;
    FFormat.Channels = static_cast<std::uint32_t>(head->channel_count);
    FFormat.FrameSpacing = 1;
    FFormat.Seekable = seekable && Api<decltype(op_seekable)>(osSeekable)(File) != 0;
    // A negative answer is the library's "cannot tell" (a stream that cannot
    // seek). A stream cut short has its length only bounded by its last page.
    const ogg_int64_t total = FFormat.Seekable ? Api<decltype(op_pcm_total)>(osPcmTotal)(File, -1) : -1;
    Total = total >= 0 && !NoEndPage ? total : -1;
    FFormat.Size = Total >= 0 ? Total * FFormat.FrameBytes() : -1;
    FFormat.SizeExact = Total >= 0;
    Floats.resize(kPacketFrames * FFormat.Channels);
    if (StartLost) {
        Dry = true;
        Failure = EAuException::Damaged(0);
    }
}

bool TOpusIn::TFile::StartIntact() {
    const std::int64_t start = OggPos;
    bool intact = true;
    try {
        // The header pages and the first audio page; one that ends no
        // packet (granule position -1) hands on to the next. Only a whole
        // page whose checksum fails is damage: what is not a page here (a
        // cut, leading bytes) is the library's or the end page's to tell.
        std::int64_t at = start;
        std::vector<std::uint8_t> page(27 + 255 + 255 * 255);
        for (int pages = 0; pages < 64 && at < OggEnd; ++pages) {
            Stream().Seek(at, TSeekOrigin::soBeginning);
            if (Stream().ReadFully(page.data(), 27) != 27 ||
                std::string_view(reinterpret_cast<const char*>(page.data()), 4) != "OggS")
                break;
            const std::size_t segments = page[26];
            if (Stream().ReadFully(page.data() + 27, static_cast<std::int64_t>(segments)) !=
                static_cast<std::int64_t>(segments))
                break;
            std::size_t size = 27 + segments;
            for (std::size_t i = 0; i < segments; ++i) size += page[27 + i];
            const auto body = static_cast<std::int64_t>(size - 27 - segments);
            if (Stream().ReadFully(page.data() + 27 + segments, body) != body) break;
            if (OggPageChecksum(page.data(), size) != bytes::GetLE32(page.data() + kOggChecksumOffset)) {
                intact = false;
                break;
            }
            const std::uint64_t granule = bytes::GetLE64(page.data() + 6);
            if (granule != 0 && granule != ~std::uint64_t{0}) break;
            at += static_cast<std::int64_t>(size);
        }
    } catch (...) {
        // What cannot be read is left to the library to report.
    }
    try {
        Stream().Seek(start, TSeekOrigin::soBeginning);
    } catch (...) {
    }
    return intact;
}

void TOpusIn::TFile::FindOggEnd() {
    const TOggEnd found = Input.FSeekable ? corvanel::FindOggEnd(Stream(), OggPos) : TOggEnd{};
    OggEnd = found.End;
    NoEndPage = found.NoEndPage;
}

EAuException TOpusIn::TFile::OpenFailure(int code) const {
    if (ReadError != 0) return EAuException::ReadFailed(FileName(), ReadError);
    return EAuException("Failed to open an Opus file", OpusReason(code));
}

bool TOpusIn::TFile::LinkKeepsFormat(int link) {
    const OpusHead* head = Api<decltype(op_head)>(osHead)(File, link);
    if (head != nullptr && static_cast<std::uint32_t>(head->channel_count) == FFormat.Channels &&
        ReordersChannels(*head) == Reorder) {
        CheckedLink = link;
        return true;
    }
    return false;
}

void TOpusIn::TFile::Refill() {
    auto* read = Api<decltype(op_read_float)>(osReadFloat);
    const std::uint32_t channels = FFormat.Channels;
    while (!Dry) {
        int link = -1;
        const int got = read(File, Floats.data(), static_cast<int>(Floats.size()), &link);
        if (got <= 0) {
            Dry = true;
            // A hole is a damaged or missing page, after which the library
            // goes on with samples missing.
            if (got == OP_HOLE) {
                Failure = EAuException::Damaged(Position);
            } else if (ReadError != 0) {
                Failure = EAuException::ReadFailed(FileName(), ReadError);
            } else if (got < 0) {
                Failure = EAuException("Error decoding Opus file", OpusReason(got), Position);
            } else if (NoEndPage) {
                Failure = EAuException("The file ends early: the Ogg stream has no end page", {}, Position);
            }
            return;
        }
        // One answer holds samples of one link only: those of a link in
        // another layout are not delivered as this one's.
        if (link != CheckedLink && !LinkKeepsFormat(link)) {
            Dry = true;
            Failure = EAuException("The stream changes its format at sample " + std::to_string(Position));
            return;
        }
        const std::int64_t first = Position;
        Position += got;
        if (Position <= SkipTo) continue;
        const auto from = static_cast<std::size_t>(std::max<std::int64_t>(SkipTo - first, 0));
        const std::size_t frames = static_cast<std::size_t>(got) - from;
        float* samples = Floats.data() + from * channels;
        if (Reorder) pcm::VorbisToWavOrder(samples, frames, channels, sizeof(float));
        pcm::PackRoundedFloats(std::span<const float>(samples, frames * channels), channels, channels, 0, 2, Pcm);
        WindowStart = 0;
        WindowEnd = static_cast<std::uint32_t>(Pcm.size());
        return;
    }
}

void TOpusIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    Buffer = nullptr;
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
        WindowStart = 0;
        WindowEnd = 0;
        Refill();
        if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
            Bytes = 0;
            if (Failure) throw *Failure;
            return;
        }
    }
    // Whole sample frames where the request holds one; a smaller request gets
    // what it asks for, so that it does not read as the end of the data.
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    std::uint32_t count = std::min(Bytes, WindowEnd - WindowStart);
    if (count >= frameBytes) count -= count % frameBytes;
    Buffer = Pcm.data() + WindowStart;
    WindowStart += count;
    Bytes = count;
}

bool TOpusIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    WindowStart = 0;
    WindowEnd = 0;
    if (SampleNo < 0 || (Total >= 0 && SampleNo > Total)) return false;
    // The library's own seek starts decoding again a little before its
    // target, from a decoder state that differs from the straight decode's
    // there, and its samples differ too. Decoding from the start and dropping
    // what precedes the target gives exactly the straight decode's samples;
    // a target still ahead is reached by decoding on from where the library is.
    if (SampleNo < Position || Dry) {
        if (!FFormat.Seekable) return false;
        if (Api<decltype(op_pcm_seek)>(osPcmSeek)(File, 0) != 0) return false;
        Position = 0;
        CheckedLink = -1;
        Dry = StartLost;
        Failure.reset();
        if (StartLost) Failure = EAuException::Damaged(0);
    }
    SkipTo = SampleNo;
    return true;
}

}  // namespace corvanel
