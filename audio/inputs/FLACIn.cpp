#include "audio/inputs/FLACIn.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/PcmPacking.h"

namespace corvanel {
namespace {

#define CORVANEL_FLAC_ENTRIES(X)                                              \
    X(fsNew, FLAC__stream_decoder_new)                                        \
    X(fsDelete, FLAC__stream_decoder_delete)                                  \
    X(fsSetMd5Checking, FLAC__stream_decoder_set_md5_checking)                \
    X(fsSetMetadataRespondAll, FLAC__stream_decoder_set_metadata_respond_all) \
    X(fsInitStream, FLAC__stream_decoder_init_stream)                         \
    X(fsProcessSingle, FLAC__stream_decoder_process_single)                   \
    X(fsGetState, FLAC__stream_decoder_get_state)                             \
    X(fsSeekAbsolute, FLAC__stream_decoder_seek_absolute)                     \
    X(fsReset, FLAC__stream_decoder_reset)                                    \
    X(fsFinish, FLAC__stream_decoder_finish)
CORVANEL_BINDING_TABLE(TFLACEntries, CORVANEL_FLAC_ENTRIES);
using enum TFLACEntries::TSlot;

// Reading, while others may read and write the file.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;

template <typename Fn>
Fn* Api(TTypedSlot<TFLACEntries, Fn> slot) {
    return FLACLibrary().Entry<Fn>(slot);
}

// The same entry point, or null, for the paths that must not raise (releasing).
template <typename Fn>
Fn* OptionalApi(TTypedSlot<TFLACEntries, Fn> slot) {
    return reinterpret_cast<Fn*>(FLACLibrary().Slot(slot));
}

}  // namespace

TLibraryBinding& FLACLibrary() {
    static TLibraryBinding library("libFLAC.so.12", TFLACEntries::Names);
    return library;
}

struct TFLACIn::TFile final : TAuReader {
    // Opens the decoder and reads the metadata into the input's tags.
    TFile(TFLACIn& input, const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;
    // For the callbacks.
    using TAuReader::Stream;

    // One decoding step: whether it succeeded, and the decoder state after it.
    // From the end of the stream on (4 and above: end, ogg error, seek error,
    // aborted, out of memory) the decoder makes no further progress.
    bool Step(int& state);
    void OnMetadata(const FLAC__StreamMetadata& block);
    bool OnWrite(const FLAC__Frame& frame, const std::int32_t* const buffer[]);

    struct TDecoderDeleter {
        void operator()(FLAC__StreamDecoder* decoder) const;
    };

    // Reached by the callbacks, which run only inside decoding calls.
    TFLACIn& Input;
    std::unique_ptr<FLAC__StreamDecoder, TDecoderDeleter> Decoder;
    // The depth the stream states, before rounding up to whole bytes.
    std::uint32_t SourceBits = 0;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
    // While the decoder is open its callbacks are the only ones moving the
    // stream, so they keep its position and length here: libFLAC asks for
    // both around every read, and asking the system each time cost several
    // calls per frame.
    std::int64_t StreamPosition = 0;
    std::int64_t StreamEnd = 0;
    bool MetadataDone = false;
    TBlockBuffer Block;
    std::uint32_t BlockByteCount = 0;
    // A seek left the frame holding its target in the block buffer.
    bool SeekFramePending = false;
    // The stream's length as its stream information states it, 0 when it
    // does not (a run's range changes SampleCount, not this).
    std::int64_t StreamSamples = 0;
    // Samples still to drop when the library could not seek and decoding
    // starts again from the beginning; the first kept frame begins at
    // BlockFirstByte.
    std::int64_t SkipSamples = 0;
    std::uint32_t BlockFirstByte = 0;
    // The last step took a metadata block or dropped a whole frame: no
    // data, but not the end either.
    bool StepAdvanced = false;
    // A seek to the sample just past the last one: nothing is left.
    bool AtEnd = false;
    // The sample the next frame must begin with, from the frame headers'
    // own sample numbers; -1 until a frame has told it. A frame that begins
    // elsewhere follows a gap.
    std::int64_t NextSample = -1;
    // Where the decoder met damage (a lost sync, a bad header, a CRC that
    // does not match), -1 while it has met none: the first sample it could
    // not deliver as the file has it.
    std::int64_t DamagedAt = -1;
    // The damage was more than a lost sync: a frame that failed its CRC or
    // could not be parsed, which no end of the file explains.
    bool DamageBeforeEnd = false;
    // Samples of the frame a seek left that precede the sample asked for.
    std::uint32_t SeekFrameSkip = 0;
    // The errno of a read the system refused, 0 while none was: the library
    // only learns that the read failed.
    int ReadError = 0;

    void NoteDamage() {
        if (DamagedAt < 0) DamagedAt = std::max<std::int64_t>(NextSample, 0);
    }
};

// The decoder's callbacks over the input's stream. They run inside library
// calls, so nothing may be thrown through them: every failure becomes the
// status code the library expects.
struct TFLACCallbacks {
    static TFLACIn::TFile& Self(void* clientData) { return *static_cast<TFLACIn::TFile*>(clientData); }

    static FLAC__StreamDecoderReadStatus Read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                             void* clientData) {
        TFLACIn::TFile& self = Self(clientData);
        try {
            if (self.StreamPosition >= self.StreamEnd) {
                *bytes = 0;
                return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
            }
            const std::int64_t got = self.Stream().Read(buffer, static_cast<std::int64_t>(*bytes));
            if (got < 0) {
                self.ReadError = errno != 0 ? errno : EIO;
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            }
            self.StreamPosition += got;
            *bytes = static_cast<size_t>(got);
            return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                            : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        } catch (...) {
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
    }

    static FLAC__StreamDecoderSeekStatus Seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* clientData) {
        TFLACIn::TFile& self = Self(clientData);
        if (!self.Input.FSeekable) return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
        try {
            const auto target = static_cast<std::int64_t>(offset);
            // An offset past the end of the stream is an error; the library
            // probes with such offsets while it searches.
            if (target < 0 || target > self.StreamEnd) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
            self.StreamPosition = self.Stream().Seek(target, TSeekOrigin::soBeginning);
            return self.StreamPosition == target ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                 : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        } catch (...) {
            return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        }
    }

    static FLAC__StreamDecoderTellStatus Tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* clientData) {
        const TFLACIn::TFile& self = Self(clientData);
        // A stream that does not state its length is not positioned by offset.
        if (self.Format().Size == 0) return FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED;
        if (self.StreamPosition < 0) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
        *offset = static_cast<FLAC__uint64>(self.StreamPosition);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus Length(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                  void* clientData) {
        const std::int64_t size = Self(clientData).StreamEnd;
        if (size < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
        *length = static_cast<FLAC__uint64>(size);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool Eof(const FLAC__StreamDecoder*, void* clientData) {
        const TFLACIn::TFile& self = Self(clientData);
        return self.StreamPosition >= self.StreamEnd;
    }

    static FLAC__StreamDecoderWriteStatus Write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* clientData) {
        try {
            TFLACIn::TFile& self = Self(clientData);
            return self.OnWrite(*frame, buffer) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                                             : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        } catch (...) {
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
    }

    static void Metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* clientData) {
        TFLACIn::TFile& self = Self(clientData);
        try {
            self.OnMetadata(*block);
        } catch (...) {
            // A comment that could not be stored is lost; decoding goes on.
        }
    }

    // The library reports damage here and goes on past it (a frame whose CRC
    // fails is even handed over as silence); the input fails at it instead.
    static void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* clientData) {
        TFLACIn::TFile& self = Self(clientData);
        self.NoteDamage();
        // A lost sync is also how a stream cut inside a frame ends.
        if (status != FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC) self.DamageBeforeEnd = true;
    }
};

void TFLACIn::TFile::TDecoderDeleter::operator()(FLAC__StreamDecoder* decoder) const {
    if (auto finish = OptionalApi<decltype(FLAC__stream_decoder_finish)>(fsFinish)) finish(decoder);
    if (auto destroy = OptionalApi<decltype(FLAC__stream_decoder_delete)>(fsDelete)) destroy(decoder);
}

TFLACIn::TFLACIn() {
    FLACLibrary().RequireLoaded();
}

std::unique_ptr<TAuReader> TFLACIn::OpenReader(const TReaderSource& source) {
    FSourceBits = 0;
    FStreamMd5 = {};
    FVorbisTags.Clear();
    auto file = std::make_unique<TFile>(*this, source);
    FSourceBits = file->SourceBits;
    return file;
}

TFLACIn::TFile::TFile(TFLACIn& input, const TReaderSource& source) : TAuReader(source, kOpenMode), Input(input) {
    StreamPosition = Stream().Position();
    StreamEnd = Stream().Size();
    Decoder.reset(Api<decltype(FLAC__stream_decoder_new)>(fsNew)());
    FLAC__StreamDecoder* decoder = Decoder.get();
    if (decoder == nullptr) throw EAuException("Failed to initialize the FLAC decoder.");
    // The library's own MD5 check is left off: the input checks the digest
    // over the PCM it delivers (StoredDigest), which also serves a file
    // decoded in segments, and is told of a mismatch before the run ends.
    if (!Api<decltype(FLAC__stream_decoder_set_md5_checking)>(fsSetMd5Checking)(decoder, false))
        throw EAuException("Internal error 113, please report to Ombrel developers");
    Api<decltype(FLAC__stream_decoder_set_metadata_respond_all)>(fsSetMetadataRespondAll)(decoder);
    const auto init = Api<decltype(FLAC__stream_decoder_init_stream)>(fsInitStream)(
        decoder, &TFLACCallbacks::Read, &TFLACCallbacks::Seek, &TFLACCallbacks::Tell, &TFLACCallbacks::Length,
        &TFLACCallbacks::Eof, &TFLACCallbacks::Write, &TFLACCallbacks::Metadata, &TFLACCallbacks::Error, this);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) throw EAuException("Failed to set up the FLAC decoder.");

    while (!MetadataDone) {
        int state = 0;
        // A stream that ends (or breaks) before its last metadata block
        // keeps what it stated; without stream information it has no format.
        if (!Step(state) || state >= FLAC__STREAM_DECODER_END_OF_STREAM) {
            if (ReadError != 0) throw EAuException::ReadFailed(FileName(), ReadError);
            break;
        }
    }
    Block.Release();
    BlockByteCount = 0;
}

bool TFLACIn::TFile::Step(int& state) {
    const bool ok = Api<decltype(FLAC__stream_decoder_process_single)>(fsProcessSingle)(Decoder.get());
    state = Api<decltype(FLAC__stream_decoder_get_state)>(fsGetState)(Decoder.get());
    return ok;
}

void TFLACIn::TFile::OnMetadata(const FLAC__StreamMetadata& block) {
    StepAdvanced = true;
    // After a reset the library reports the metadata again; the open already
    // took it.
    if (MetadataDone) return;
    if (block.type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& info = block.data.stream_info;
        FFormat.SampleRate = info.sample_rate;
        FFormat.Channels = info.channels;
        SourceBits = info.bits_per_sample;
        FFormat.BitsPerSample = pcm::WholeByteBits(info.bits_per_sample);
        StreamSamples = static_cast<std::int64_t>(info.total_samples);
        FFormat.Size = StreamSamples * FFormat.FrameBytes();
        // A total of 0 is the format's "not known" (a stream written live).
        FFormat.SizeExact = StreamSamples > 0;
        std::copy(std::begin(info.md5sum), std::end(info.md5sum), Input.FStreamMd5.begin());
    } else if (block.type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const FLAC__StreamMetadata_VorbisComment& comments = block.data.vorbis_comment;
        std::vector<std::string_view> entries;
        entries.reserve(comments.num_comments);
        for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
            const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
            entries.emplace_back(reinterpret_cast<const char*>(entry.entry), entry.length);
        }
        ApplyVorbisComments(Input.FVorbisTags, entries, TVorbisCommentRule::vcFirstWins);
    }
    MetadataDone = block.is_last;
}

bool TFLACIn::TFile::OnWrite(const FLAC__Frame& frame, const std::int32_t* const buffer[]) {
    // The packing follows the stream information; a frame that disagrees with
    // it (or comes without it) is corrupt data, not something to pack.
    const std::uint32_t channels = FFormat.Channels;
    if (channels == 0 || frame.header.channels != channels || frame.header.bits_per_sample != SourceBits)
        return false;
    const unsigned width = FFormat.BitsPerSample / 8;
    const std::uint32_t samples = frame.header.blocksize;
    // The library gives every frame its first sample's number by now (it
    // works it out for streams that number their frames instead).
    const auto first = static_cast<std::int64_t>(frame.header.number.sample_number);
    if (NextSample >= 0 && first != NextSample) NoteDamage();
    NextSample = first + samples;
    if (SkipSamples >= samples) {
        SkipSamples -= samples;
        StepAdvanced = true;
        return true;
    }
    const std::size_t bytes = static_cast<std::size_t>(samples) * width * channels;
    BlockFirstByte = static_cast<std::uint32_t>(SkipSamples) * width * channels;
    SkipSamples = 0;
    BlockByteCount = static_cast<std::uint32_t>(bytes);
    pcm::PackPlanar(buffer, channels, samples, width, FFormat.BitsPerSample - SourceBits, Block.Reserve(bytes));
    return true;
}

void TFLACIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    Buffer = nullptr;
    if (AtEnd) {
        Bytes = 0;
        return;
    }
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd) && SeekFramePending) {
        // The frame a seek left in the block buffer, from the sample asked for.
        SeekFramePending = false;
        WindowStart = std::min(SeekFrameSkip * frameBytes, BlockByteCount);
        WindowEnd = BlockByteCount;
    }
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
        WindowStart = 0;
        WindowEnd = 0;
        // Metadata blocks (the stream is read again from its start when the
        // library could not seek) and frames before a seek target give no
        // data; each such step consumes stream bytes, so this ends.
        for (;;) {
            BlockByteCount = 0;
            BlockFirstByte = 0;
            StepAdvanced = false;
            int state = 0;
            const bool stepped = Step(state);
            // Damage fails the run as soon as decoding goes on past it. Where
            // nothing follows a lost sync the file ends there: a stream cut
            // inside a frame, found short by the length it states, or bytes
            // after the last frame of one that states none.
            const bool dataEnded = !stepped || (BlockByteCount == 0 && !StepAdvanced);
            if (ReadError != 0) throw EAuException::ReadFailed(FileName(), ReadError);
            if (DamagedAt >= 0 && (!dataEnded || DamageBeforeEnd)) throw EAuException::Damaged(DamagedAt);
            if (!stepped) {
                if (state != FLAC__STREAM_DECODER_END_OF_STREAM) throw EAuException("Error reading FLAC file");
                Bytes = 0;
                return;
            }
            if (BlockByteCount > 0 || !StepAdvanced || state == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        }
        // A step that decoded no frame (the end of the stream, or a decoder
        // that can make no progress) leaves the window empty: the data ends.
        WindowStart = BlockFirstByte;
        WindowEnd = BlockByteCount;
        if (!Block.Allocated()) {
            Bytes = 0;
            if (StreamPosition < StreamEnd) throw EAuException("Sinc lost or corrupt data");
            return;
        }
    }
    // Whole sample frames where the request holds one; a smaller request gets
    // what it asks for, so that it does not read as the end of the data.
    std::uint32_t count = Bytes;
    if (frameBytes > 0 && count >= frameBytes) count -= count % frameBytes;
    Buffer = Block.Take(WindowStart, WindowEnd, count);
    Bytes = count;
}

std::optional<TPcmDigest> TFLACIn::StoredDigest() {
    const std::uint32_t bits = BitsPerSample();
    if (!FCheckMD5Signature || bits == 0 || FStreamMd5 == TMd5::TDigest{}) return std::nullopt;
    return TPcmDigest{FStreamMd5, bits / 8, bits - FSourceBits};
}

bool TFLACIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    Input.FCheckMD5Signature = false;
    WindowStart = 0;
    WindowEnd = 0;
    BlockByteCount = 0;
    SeekFramePending = false;
    SkipSamples = 0;
    SeekFrameSkip = 0;
    AtEnd = false;
    // The search passes over frames the run does not deliver; damage there
    // is no damage of this run's, and positions start afresh.
    NextSample = -1;
    DamagedAt = -1;
    DamageBeforeEnd = false;
    if (SampleNo < 0 || (StreamSamples > 0 && SampleNo > StreamSamples)) return false;
    // The library refuses its own end as a target; there is nothing left to decode there.
    if (SampleNo == StreamSamples && StreamSamples > 0) {
        AtEnd = true;
        return true;
    }
    // The library hands over the frame holding its target without checking
    // it (damage found while seeking is not reported), so the target is the
    // sample before the one asked for: the frame that holds the latter is
    // then either that same frame, whose start the run before this one's
    // decodes in full, or the next, which is decoded and checked here.
    const std::int64_t target = SampleNo > 0 ? SampleNo - 1 : 0;
    if (!Api<decltype(FLAC__stream_decoder_seek_absolute)>(fsSeekAbsolute)(Decoder.get(),
                                                                           static_cast<FLAC__uint64>(target))) {
        // The library cannot always seek (a stream that does not state its
        // length): decode again from the start and drop what comes before
        // the target. The reset takes the stream back to its beginning.
        BlockByteCount = 0;
        if (!Api<decltype(FLAC__stream_decoder_reset)>(fsReset)(Decoder.get())) return false;
        SkipSamples = SampleNo;
        NextSample = -1;
        DamagedAt = -1;
        DamageBeforeEnd = false;
        return true;
    }
    DamagedAt = -1;
    DamageBeforeEnd = false;
    SeekFrameSkip = static_cast<std::uint32_t>(SampleNo - target);
    // While seeking, the library hands the frame that holds the target to the
    // write callback, already trimmed to begin at it. It is delivered first
    // (after whatever empties the window next, as starting a run does), so
    // delivery starts exactly at SampleNo, which therefore stays as it is.
    SeekFramePending = BlockByteCount > 0;
    return true;
}

}  // namespace corvanel
