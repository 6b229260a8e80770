#include "audio/inputs/WavPackIn.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/PcmPacking.h"
#include "audio/tags/APEv2Tags.h"

namespace corvanel {
namespace {

#define CORVANEL_WAVPACK_ENTRIES(X)                      \
    X(wvOpen, WavpackOpenFileInputEx64)                  \
    X(wvClose, WavpackCloseFile)                         \
    X(wvGetMode, WavpackGetMode)                         \
    X(wvGetQualifyMode, WavpackGetQualifyMode)           \
    X(wvUnpack, WavpackUnpackSamples)                    \
    X(wvGetNumSamples, WavpackGetNumSamples64)           \
    X(wvGetNumErrors, WavpackGetNumErrors)               \
    X(wvSeekSample, WavpackSeekSample64)                 \
    X(wvGetSampleRate, WavpackGetSampleRate)             \
    X(wvGetBitsPerSample, WavpackGetBitsPerSample)       \
    X(wvGetBytesPerSample, WavpackGetBytesPerSample)     \
    X(wvGetNumChannels, WavpackGetNumChannels)           \
    X(wvGetMD5Sum, WavpackGetMD5Sum)
CORVANEL_BINDING_TABLE(TWavPackEntries, CORVANEL_WAVPACK_ENTRIES);
using enum TWavPackEntries::TSlot;

// Reading, while others may read and write the file.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;

template <typename Fn>
Fn* Api(TTypedSlot<TWavPackEntries, Fn> slot) {
    return WavPackLibrary().Entry<Fn>(slot);
}

// The same entry point, or null, for the paths that must not raise (releasing).
template <typename Fn>
Fn* OptionalApi(TTypedSlot<TWavPackEntries, Fn> slot) {
    return reinterpret_cast<Fn*>(WavPackLibrary().Slot(slot));
}

// A block header: "wvpk", the block's size less 8, the version, the high
// bytes of the block's first sample and of the file's total, the low 32
// bits of each, the block's samples and its flags, then a CRC.
constexpr std::int64_t kHeaderBytes = 32;
// The largest block the library accepts (its own limit on ckSize).
constexpr std::uint32_t kMaxBlockBytes = 1u << 24;
// The most samples, and sample values over all channels, one range may hold:
// its whole block is decoded before any of it is delivered, so a damaged
// header must not ask for gigabytes. The encoder makes blocks of at most
// 131072 samples; this leaves room for rates far above what it is given.
constexpr std::uint32_t kMaxRangeSamples = 1u << 20;
constexpr std::uint64_t kMaxRangeValues = 1u << 23;

std::uint32_t LE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

TLibraryBinding& WavPackLibrary() {
    static TLibraryBinding library("libwavpack.so.1", TWavPackEntries::Names);
    return library;
}

// One file the library reads (the audio, or its correction file), at a
// position of its own: every read is positioned, so neither file's reads
// nor the reader's own look at the block headers move the other's.
struct TWavPackSource {
    TStream* Stream = nullptr;
    std::int64_t Position = 0;
    std::int64_t End = 0;
    // The byte the library gave back, -1 while none: it is read again next.
    int Pushed = -1;
    // The errno of the first read the system refused, 0 while none was: the
    // library only learns that the read failed.
    int ReadError = 0;
};

// The library's reader over a TWavPackSource. The callbacks run inside
// library calls, so nothing may be thrown through them: every failure
// becomes the answer the library takes for one.
struct TWavPackCallbacks {
    static TWavPackSource& Self(void* id) { return *static_cast<TWavPackSource*>(id); }

    static int32_t ReadBytes(void* id, void* data, int32_t count) {
        TWavPackSource& self = Self(id);
        if (count <= 0) return 0;
        auto* out = static_cast<std::uint8_t*>(data);
        int32_t done = 0;
        if (self.Pushed >= 0) {
            out[done++] = static_cast<std::uint8_t>(self.Pushed);
            self.Pushed = -1;
            ++self.Position;
        }
        try {
            while (done < count && self.Position < self.End) {
                const std::int64_t want = std::min<std::int64_t>(count - done, self.End - self.Position);
                const std::int64_t got = self.Stream->ReadAt(self.Position, out + done, want);
                if (got < 0) {
                    if (self.ReadError == 0) self.ReadError = errno != 0 ? errno : EIO;
                    break;
                }
                if (got == 0) break;
                self.Position += got;
                done += static_cast<int32_t>(got);
            }
        } catch (...) {
            if (self.ReadError == 0) self.ReadError = EIO;
        }
        return done;
    }

    static int32_t WriteBytes(void*, void*, int32_t) { return 0; }

    static int64_t GetPos(void* id) { return Self(id).Position; }

    static int SetPosAbs(void* id, int64_t position) {
        TWavPackSource& self = Self(id);
        if (position < 0) return -1;
        self.Position = position;
        self.Pushed = -1;
        return 0;
    }

    static int SetPosRel(void* id, int64_t delta, int mode) {
        TWavPackSource& self = Self(id);
        const std::int64_t base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? self.Position : self.End;
        if (mode != SEEK_SET && mode != SEEK_CUR && mode != SEEK_END) return -1;
        return SetPosAbs(id, base + delta);
    }

    static int PushBackByte(void* id, int c) {
        TWavPackSource& self = Self(id);
        if (c < 0 || self.Position <= 0) return EOF;
        self.Pushed = c & 0xFF;
        --self.Position;
        return c;
    }

    static int64_t GetLength(void* id) { return Self(id).End; }
    static int CanSeek(void*) { return 1; }
    static int TruncateHere(void*) { return -1; }
    // The streams belong to the reader, which closes them after the context.
    static int Close(void*) { return 0; }

    static WavpackStreamReader64 Reader() {
        WavpackStreamReader64 reader{};
        reader.read_bytes = &ReadBytes;
        reader.write_bytes = &WriteBytes;
        reader.get_pos = &GetPos;
        reader.set_pos_abs = &SetPosAbs;
        reader.set_pos_rel = &SetPosRel;
        reader.push_back_byte = &PushBackByte;
        reader.get_length = &GetLength;
        reader.can_seek = &CanSeek;
        reader.truncate_here = &TruncateHere;
        reader.close = &Close;
        return reader;
    }
};

struct TWavPackIn::TFile final : TAuReader {
    TFile(TWavPackIn& input, const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

    struct TContextDeleter {
        void operator()(WavpackContext* context) const {
            if (auto close = OptionalApi<decltype(WavpackCloseFile)>(wvClose)) close(context);
        }
    };

    // The samples [First, End) of one block, or of the blocks of one range
    // of samples in a file of more than two channels, which hold a channel
    // or a channel pair each.
    struct TRange {
        std::int64_t First = 0;
        std::int64_t End = 0;
    };
    // What follows the ranges found so far.
    enum class TTail { Unknown, End, Cut, Damaged };

    // The range holding `sample`, from the file's own block headers, walked
    // as far as needed; nullptr where none does, with Tail saying why.
    const TRange* RangeAt(std::int64_t sample);
    // Reads the headers of the next range into Ranges, or sets Tail.
    void WalkRange();
    // Decodes the samples from NextSample to the end of its range into the
    // window; false at the end of the data.
    bool DecodeRange();
    void RaiseReadFailure() const;

    TWavPackIn& Input;
    // Declared before the context, which reads through them until it closes.
    std::unique_ptr<TStream> CorrectionStream;
    TWavPackSource Main;
    TWavPackSource Correction;
    WavpackStreamReader64 Reader = TWavPackCallbacks::Reader();
    std::unique_ptr<WavpackContext, TContextDeleter> Context;

    std::uint32_t Channels = 0;
    unsigned Width = 0;
    // The samples the file states, -1 where it does not.
    std::int64_t TotalSamples = -1;
    // The sample the next decode starts at.
    std::int64_t NextSample = 0;
    // The library's error count after the last decode or seek.
    int Errors = 0;
    // A seek found the block it decoded into damaged; opening found the
    // first block damaged.
    bool SeekFoundDamage = false;
    bool FirstBlockDamaged = false;
    // Why a seek failed; the library's context can no longer decode.
    std::optional<EAuException> SeekFailure;

    std::vector<TRange> Ranges;
    TTail Tail = TTail::Unknown;
    // Where the header walk goes on: the next header's offset and the sample
    // its range must begin with. The file's first block numbers the samples.
    std::int64_t WalkOffset = 0;
    std::int64_t WalkSample = 0;
    std::int64_t FirstIndex = -1;

    std::vector<std::int32_t> Samples;
    TBlockBuffer Block;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
};

TWavPackIn::TWavPackIn() {
    WavPackLibrary().RequireLoaded();
}

std::unique_ptr<TAuReader> TWavPackIn::OpenReader(const TReaderSource& source) {
    FSourceBits = 0;
    FHybrid = false;
    FCorrected = false;
    FDigest.reset();
    APEv2Tags().Clear();
    return std::make_unique<TFile>(*this, source);
}

TWavPackIn::TFile::TFile(TWavPackIn& input, const TReaderSource& source)
    : TAuReader(source, kOpenMode), Input(input) {
    ReadAPEv2Tag(Stream(), Input.APEv2Tags());
    Main.Stream = &Stream();
    Main.End = Stream().Size();
    if (Main.End < 0) throw EAuException::ReadFailed(FileName(), errno != 0 ? errno : EIO);
    // Only a file named by its path has a correction file beside it; one
    // that cannot be opened is as good as none, which is how the library's
    // own tool reads such a file too.
    if (!StreamAttached()) {
        try {
            CorrectionStream = std::make_unique<TAuFileStream>(FileName() + "c", kOpenMode);
            Correction.Stream = CorrectionStream.get();
            Correction.End = CorrectionStream->Size();
            if (Correction.End < 0) CorrectionStream.reset();
        } catch (const EAuException&) {
            CorrectionStream.reset();
        }
    }

    char error[80] = {};
    // DSD opens as it is stored so that it can be told apart and refused.
    const int flags = OPEN_WVC | OPEN_DSD_NATIVE;
    Context.reset(Api<decltype(WavpackOpenFileInputEx64)>(wvOpen)(
        &Reader, &Main, CorrectionStream != nullptr ? &Correction : nullptr, error, flags, 0));
    RaiseReadFailure();
    if (Context == nullptr) throw EAuException(std::string("Not a readable WavPack file: ") + error);
    WavpackContext* context = Context.get();

    const int mode = Api<decltype(WavpackGetMode)>(wvGetMode)(context);
    const int qualify = Api<decltype(WavpackGetQualifyMode)>(wvGetQualifyMode)(context);
    if ((qualify & QMODE_DSD_AUDIO) != 0) throw EAuException("WavPack DSD audio is not supported");
    const int channels = Api<decltype(WavpackGetNumChannels)>(wvGetNumChannels)(context);
    const int bytes = Api<decltype(WavpackGetBytesPerSample)>(wvGetBytesPerSample)(context);
    const int bits = Api<decltype(WavpackGetBitsPerSample)>(wvGetBitsPerSample)(context);
    const std::uint32_t rate = Api<decltype(WavpackGetSampleRate)>(wvGetSampleRate)(context);
    const bool isFloat = (mode & MODE_FLOAT) != 0;
    if (channels < 1 || bytes < 1 || bytes > 4 || bits < 1 || bits > 8 * bytes || rate == 0 ||
        (isFloat && bytes != 4))
        throw EAuException("Not a readable WavPack file: unsupported format");
    Channels = static_cast<std::uint32_t>(channels);
    Width = static_cast<unsigned>(bytes);
    TotalSamples = Api<decltype(WavpackGetNumSamples64)>(wvGetNumSamples)(context);
    // Opening reads the first block: damage found there is that block's,
    // which the first decode reports.
    FirstBlockDamaged = Api<decltype(WavpackGetNumErrors)>(wvGetNumErrors)(context) != 0;

    FFormat.SampleRate = rate;
    FFormat.Channels = Channels;
    FFormat.BitsPerSample = 8 * Width;
    // The library unpacks a float file's samples as the bits of 32-bit
    // floats, which packing as 32-bit words lays out little-endian as they are.
    FFormat.Float = isFloat;
    FFormat.Size = TotalSamples >= 0 ? TotalSamples * FFormat.FrameBytes() : -1;
    // The first block states the total; -1 is a file written without one.
    FFormat.SizeExact = TotalSamples > 0;
    FFormat.Seekable = true;
    // The library decodes a block from its start to reach a sample inside it.
    if (const TRange* first = RangeAt(0)) FFormat.FrameSpacing = first->End - first->First;

    Input.FSourceBits = static_cast<std::uint32_t>(bits);
    Input.FHybrid = (mode & MODE_HYBRID) != 0;
    Input.FCorrected = Input.FHybrid && (mode & MODE_WVC) != 0;
    // The digest is of the source's bytes: those delivered, unless the source
    // was laid out otherwise (big-endian or unsigned words, another channel
    // order), and of the lossless audio, which a hybrid file alone lacks.
    // It hashed 8-bit samples signed only where the source held them so;
    // the check knows only that case (see TPcmDigest).
    TMd5::TDigest md5{};
    const bool lossless = !Input.FHybrid || Input.FCorrected;
    const int unlike = QMODE_BIG_ENDIAN | QMODE_UNSIGNED_WORDS | QMODE_REORDERED_CHANS;
    if (lossless && (qualify & unlike) == 0 && (Width > 1 || (qualify & QMODE_SIGNED_BYTES) != 0) &&
        Api<decltype(WavpackGetMD5Sum)>(wvGetMD5Sum)(context, md5.data()))
        Input.FDigest = TPcmDigest{md5, Width, 0};
    RaiseReadFailure();
    Errors = Api<decltype(WavpackGetNumErrors)>(wvGetNumErrors)(context);
}

void TWavPackIn::TFile::RaiseReadFailure() const {
    if (Main.ReadError != 0) throw EAuException::ReadFailed(FileName(), Main.ReadError);
    if (Correction.ReadError != 0) throw EAuException::ReadFailed(FileName() + "c", Correction.ReadError);
}

void TWavPackIn::TFile::WalkRange() {
    // Blocks that carry no samples (metadata at the end) are passed over; the
    // first block with samples opens a range, whose blocks follow it up to
    // the one marked final, all for the same samples.
    bool open = false;
    TRange range;
    for (;;) {
        std::uint8_t header[kHeaderBytes];
        const std::int64_t got = Stream().ReadAt(WalkOffset, header, kHeaderBytes);
        if (got < 0) throw EAuException::ReadFailed(FileName(), errno != 0 ? errno : EIO);
        const bool isHeader = got == kHeaderBytes && header[0] == 'w' && header[1] == 'v' && header[2] == 'p' &&
                              header[3] == 'k';
        if (!isHeader) {
            // A read of the file answers short only at its end.
            const bool fileEnds = got < kHeaderBytes;
            // What follows the last block is no audio (a tag, or nothing),
            // unless the file states more samples; a file without a total
            // ends where its blocks do.
            if (!open && (TotalSamples < 0 || WalkSample >= TotalSamples))
                Tail = TTail::End;
            else
                Tail = fileEnds ? TTail::Cut : TTail::Damaged;
            return;
        }
        const std::uint32_t size = LE32(header + 4);
        const std::int64_t index = static_cast<std::int64_t>(header[10]) << 32 | LE32(header + 16);
        const std::uint32_t samples = LE32(header + 20);
        const std::uint32_t flags = LE32(header + 24);
        if (size < kHeaderBytes - 8 || size > kMaxBlockBytes || (size & 1) != 0) {
            Tail = TTail::Damaged;
            return;
        }
        const std::int64_t next = WalkOffset + 8 + size;
        if (next > Main.End) {
            Tail = TTail::Cut;
            return;
        }
        if (samples == 0 && !open) {
            WalkOffset = next;
            continue;
        }
        if (FirstIndex < 0) FirstIndex = index;
        const std::int64_t first = index - FirstIndex;
        if (!open) {
            // Samples left out or given twice between two blocks.
            if ((flags & INITIAL_BLOCK) == 0 || first != WalkSample || samples > kMaxRangeSamples ||
                std::uint64_t{samples} * Channels > kMaxRangeValues) {
                Tail = TTail::Damaged;
                return;
            }
            range = {first, first + samples};
            open = true;
        } else if (first != range.First || first + samples != range.End || (flags & INITIAL_BLOCK) != 0) {
            Tail = TTail::Damaged;
            return;
        }
        WalkOffset = next;
        if ((flags & FINAL_BLOCK) != 0) {
            Ranges.push_back(range);
            WalkSample = range.End;
            return;
        }
    }
}

const TWavPackIn::TFile::TRange* TWavPackIn::TFile::RangeAt(std::int64_t sample) {
    while ((Ranges.empty() || Ranges.back().End <= sample) && Tail == TTail::Unknown) WalkRange();
    const auto after = std::upper_bound(Ranges.begin(), Ranges.end(), sample,
                                        [](std::int64_t s, const TRange& r) { return s < r.End; });
    if (after == Ranges.end() || after->First > sample) return nullptr;
    return &*after;
}

bool TWavPackIn::TFile::DecodeRange() {
    if (TotalSamples >= 0 && NextSample >= TotalSamples) return false;
    const TRange* range = RangeAt(NextSample);
    if (range == nullptr) {
        // A cut file ends where its last whole block does: the run then
        // falls short of the stated length and says so.
        if (Tail == TTail::Damaged) throw EAuException::Damaged(WalkSample);
        return false;
    }
    const TRange block = *range;
    if (SeekFoundDamage || (FirstBlockDamaged && block.First == 0)) throw EAuException::Damaged(block.First);
    const auto count = static_cast<std::uint32_t>(block.End - NextSample);
    Samples.resize(static_cast<std::size_t>(count) * Channels);
    WavpackContext* context = Context.get();
    const std::uint32_t got = Api<decltype(WavpackUnpackSamples)>(wvUnpack)(context, Samples.data(), count);
    RaiseReadFailure();
    const int errors = Api<decltype(WavpackGetNumErrors)>(wvGetNumErrors)(context);
    // A block whose checksum fails is decoded as silence, and one whose
    // samples fail their CRC as they came out: neither is the file's audio.
    // Nor is a block the library could not decode in full.
    if (errors != Errors || got != count) {
        Errors = errors;
        throw EAuException::Damaged(block.First);
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * Channels * Width;
    pcm::PackInterleaved(Samples.data(), static_cast<std::size_t>(count) * Channels, Width, Block.Reserve(bytes));
    NextSample = block.End;
    WindowStart = 0;
    WindowEnd = static_cast<std::uint32_t>(bytes);
    return true;
}

void TWavPackIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    Buffer = nullptr;
    if (SeekFailure) throw *SeekFailure;
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd) && !DecodeRange()) {
        Bytes = 0;
        return;
    }
    // Whole sample frames where the request holds one; a smaller request gets
    // what it asks for, so that it does not read as the end of the data.
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    std::uint32_t count = Bytes;
    if (count >= frameBytes) count -= count % frameBytes;
    Buffer = Block.Take(WindowStart, WindowEnd, count);
    Bytes = count;
}

bool TWavPackIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    Input.FCheckMD5Signature = false;
    WindowStart = 0;
    WindowEnd = 0;
    SeekFoundDamage = false;
    if (SeekFailure) return false;
    if (SampleNo < 0 || (TotalSamples >= 0 && SampleNo > TotalSamples)) return false;
    // The library refuses its own end as a target; nothing is left there.
    if (SampleNo == TotalSamples) {
        NextSample = SampleNo;
        return true;
    }
    const std::string failure = "Cannot seek to sample " + std::to_string(SampleNo) + " of the WavPack file";
    try {
        // A target past the damage or the cut of the file reports that, as
        // a straight run does, where the library may not even find it.
        if (RangeAt(SampleNo) == nullptr) {
            NextSample = SampleNo;
            return true;
        }
    } catch (const EAuException& e) {
        SeekFailure.emplace(failure, e.Reason());
        return false;
    }
    WavpackContext* context = Context.get();
    const bool sought = Api<decltype(WavpackSeekSample64)>(wvSeekSample)(context, SampleNo) != 0;
    const int readError = Main.ReadError != 0 ? Main.ReadError : Correction.ReadError;
    if (!sought || readError != 0) {
        SeekFailure.emplace(failure, readError != 0 ? SystemReason(readError) : std::string());
        return false;
    }
    // The library decodes the target's block up to it while seeking; damage
    // it found there is the block's, which the run delivers next.
    const int errors = Api<decltype(WavpackGetNumErrors)>(wvGetNumErrors)(context);
    SeekFoundDamage = errors != Errors;
    Errors = errors;
    NextSample = SampleNo;
    return true;
}

std::optional<TPcmDigest> TWavPackIn::StoredDigest() {
    BitsPerSample();
    if (!FCheckMD5Signature) return std::nullopt;
    return FDigest;
}

}  // namespace corvanel
