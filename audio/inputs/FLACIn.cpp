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

struct TFLACIn::TFile final : TAuFileIn::TOpenFile {
    explicit TFile(TFLACIn& input) : Input(input) {}

    // Reached by the callbacks, which run only inside decoding calls.
    TFLACIn& Input;
    std::unique_ptr<FLAC__StreamDecoder, TDecoderDeleter> Decoder;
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
            const std::int64_t got = self.Input.Stream->Read(buffer, static_cast<std::int64_t>(*bytes));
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
            self.StreamPosition = self.Input.Stream->Seek(target, TSeekOrigin::soBeginning);
            return self.StreamPosition == target ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                 : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        } catch (...) {
            return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        }
    }

    static FLAC__StreamDecoderTellStatus Tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* clientData) {
        const TFLACIn::TFile& self = Self(clientData);
        // A stream that does not state its length is not positioned by offset.
        if (self.Input.FSize == 0) return FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED;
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
            return self.Input.OnWrite(self, *frame, buffer) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                                             : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        } catch (...) {
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
    }

    static void Metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* clientData) {
        TFLACIn::TFile& self = Self(clientData);
        try {
            self.Input.OnMetadata(self, *block);
        } catch (...) {
            self.Input.FFileValid = false;
        }
    }

    // The library reports damage here and goes on past it (a frame whose CRC
    // fails is even handed over as silence); the input fails at it instead.
    static void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* clientData) {
        TFLACIn::TFile& self = Self(clientData);
        self.Input.FFileValid = false;
        self.NoteDamage();
        // A lost sync is also how a stream cut inside a frame ends.
        if (status != FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC) self.DamageBeforeEnd = true;
    }
};

void TFLACIn::TDecoderDeleter::operator()(FLAC__StreamDecoder* decoder) const {
    if (auto finish = OptionalApi<decltype(FLAC__stream_decoder_finish)>(fsFinish)) finish(decoder);
    if (auto destroy = OptionalApi<decltype(FLAC__stream_decoder_delete)>(fsDelete)) destroy(decoder);
}

TFLACIn::TFLACIn() {
    FLACLibrary().RequireLoaded();
}

std::unique_ptr<TAuFileIn::TOpenFile> TFLACIn::OpenFile() {
    OpenFileStream(kOpenMode);
    FFileValid = true;
    // A stream without stream information reports no format at all.
    FSampleRate = FChannels = FBitsPerSample = FSourceBits = 0;
    FSize = 0;
    FSampleCount = 0;

    auto file = std::make_unique<TFile>(*this);
    file->StreamPosition = Stream->Position();
    file->StreamEnd = Stream->Size();
    file->Decoder.reset(Api<decltype(FLAC__stream_decoder_new)>(fsNew)());
    FLAC__StreamDecoder* decoder = file->Decoder.get();
    if (decoder == nullptr) throw EAuException("Failed to initialize the FLAC decoder.");
    // The library's own MD5 check is left off: the input checks the digest
    // over the PCM it delivers (StoredDigest), which also serves a file
    // decoded in segments, and is told of a mismatch before the run ends.
    if (!Api<decltype(FLAC__stream_decoder_set_md5_checking)>(fsSetMd5Checking)(decoder, false))
        throw EAuException("Internal error 113, please report to Ombrel developers");
    Api<decltype(FLAC__stream_decoder_set_metadata_respond_all)>(fsSetMetadataRespondAll)(decoder);
    const auto init = Api<decltype(FLAC__stream_decoder_init_stream)>(fsInitStream)(
        decoder, &TFLACCallbacks::Read, &TFLACCallbacks::Seek, &TFLACCallbacks::Tell, &TFLACCallbacks::Length,
        &TFLACCallbacks::Eof, &TFLACCallbacks::Write, &TFLACCallbacks::Metadata, &TFLACCallbacks::Error,
        file.get());
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) throw EAuException("Failed to set up the FLAC decoder.");

    FVorbisTags.Clear();
    while (!file->MetadataDone) {
        int state = 0;
        if (!Step(*file, state) || state >= FLAC__STREAM_DECODER_END_OF_STREAM) {
            // The stream ended (or broke) before its last metadata block.
            FFileValid = false;
            if (file->ReadError != 0) throw EAuException::ReadFailed(FileName(), file->ReadError);
            break;
        }
    }
    file->Block.Release();
    file->BlockByteCount = 0;
    return file;
}

bool TFLACIn::Step(TFile& file, int& state) {
    const bool ok = Api<decltype(FLAC__stream_decoder_process_single)>(fsProcessSingle)(file.Decoder.get());
    state = Api<decltype(FLAC__stream_decoder_get_state)>(fsGetState)(file.Decoder.get());
    return ok;
}

void TFLACIn::OnMetadata(TFile& file, const FLAC__StreamMetadata& block) {
    file.StepAdvanced = true;
    // After a reset the library reports the metadata again; the open already
    // took it, and a run's range may have changed Size since.
    if (file.MetadataDone) return;
    if (block.type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& info = block.data.stream_info;
        FSampleRate = info.sample_rate;
        FChannels = info.channels;
        FSourceBits = info.bits_per_sample;
        FBitsPerSample = pcm::WholeByteBits(info.bits_per_sample);
        FSampleCount = static_cast<std::int64_t>(info.total_samples);
        file.StreamSamples = FSampleCount;
        FSize = FSampleCount * (FBitsPerSample / 8) * FChannels;
        // A total of 0 is the format's "not known" (a stream written live).
        FSizeExact = FSampleCount > 0;
        std::copy(std::begin(info.md5sum), std::end(info.md5sum), FStreamMd5.begin());
    } else if (block.type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const FLAC__StreamMetadata_VorbisComment& comments = block.data.vorbis_comment;
        std::vector<std::string_view> entries;
        entries.reserve(comments.num_comments);
        for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
            const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
            entries.emplace_back(reinterpret_cast<const char*>(entry.entry), entry.length);
        }
        ApplyVorbisComments(FVorbisTags, entries, TVorbisCommentRule::vcFirstWins);
    }
    file.MetadataDone = block.is_last;
}

bool TFLACIn::OnWrite(TFile& file, const FLAC__Frame& frame, const std::int32_t* const buffer[]) {
    // The packing follows the stream information; a frame that disagrees with
    // it (or comes without it) is corrupt data, not something to pack.
    if (FChannels == 0 || frame.header.channels != FChannels || frame.header.bits_per_sample != FSourceBits)
        return false;
    const unsigned width = FBitsPerSample / 8;
    const std::uint32_t samples = frame.header.blocksize;
    // The library gives every frame its first sample's number by now (it
    // works it out for streams that number their frames instead).
    const auto first = static_cast<std::int64_t>(frame.header.number.sample_number);
    if (file.NextSample >= 0 && first != file.NextSample) file.NoteDamage();
    file.NextSample = first + samples;
    if (file.SkipSamples >= samples) {
        file.SkipSamples -= samples;
        file.StepAdvanced = true;
        return true;
    }
    const std::size_t bytes = static_cast<std::size_t>(samples) * width * FChannels;
    file.BlockFirstByte = static_cast<std::uint32_t>(file.SkipSamples) * width * FChannels;
    file.SkipSamples = 0;
    file.BlockByteCount = static_cast<std::uint32_t>(bytes);
    pcm::PackPlanar(buffer, FChannels, samples, width, FBitsPerSample - FSourceBits, file.Block.Reserve(bytes));
    return true;
}

void TFLACIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    TFile* file = OpenedFile<TFile>();
    if (!FActive || file == nullptr) throw EAuException("The Stream is not opened");
    Buffer = nullptr;
    if (file->AtEnd) {
        Bytes = 0;
        return;
    }
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd) && file->SeekFramePending) {
        // The frame a seek left in the block buffer, from the sample asked for.
        file->SeekFramePending = false;
        WindowStart = std::min(file->SeekFrameSkip * FFrameBytes, file->BlockByteCount);
        WindowEnd = file->BlockByteCount;
    }
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
        WindowStart = 0;
        WindowEnd = 0;
        // Metadata blocks (the stream is read again from its start when the
        // library could not seek) and frames before a seek target give no
        // data; each such step consumes stream bytes, so this ends.
        for (;;) {
            file->BlockByteCount = 0;
            file->BlockFirstByte = 0;
            file->StepAdvanced = false;
            int state = 0;
            const bool stepped = Step(*file, state);
            // Damage fails the run as soon as decoding goes on past it. Where
            // nothing follows a lost sync the file ends there: a stream cut
            // inside a frame, found short by the length it states, or bytes
            // after the last frame of one that states none.
            const bool dataEnded = !stepped || (file->BlockByteCount == 0 && !file->StepAdvanced);
            if (file->ReadError != 0) throw EAuException::ReadFailed(FileName(), file->ReadError);
            if (file->DamagedAt >= 0 && (!dataEnded || file->DamageBeforeEnd))
                throw EAuException::Damaged(file->DamagedAt);
            if (!stepped) {
                if (state != FLAC__STREAM_DECODER_END_OF_STREAM) throw EAuException("Error reading FLAC file");
                Bytes = 0;
                return;
            }
            if (file->BlockByteCount > 0 || !file->StepAdvanced || state == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        }
        // A step that decoded no frame (the end of the stream, or a decoder
        // that can make no progress) leaves the window empty: the data ends.
        WindowStart = file->BlockFirstByte;
        WindowEnd = file->BlockByteCount;
        if (!file->Block.Allocated()) {
            Bytes = 0;
            if (file->StreamPosition < file->StreamEnd) throw EAuException("Sinc lost or corrupt data");
            return;
        }
    }
    // Whole sample frames where the request holds one; a smaller request gets
    // what it asks for, so that it does not read as the end of the data.
    std::uint32_t count = Bytes;
    if (FFrameBytes > 0 && count >= FFrameBytes) count -= count % FFrameBytes;
    Buffer = file->Block.Take(WindowStart, WindowEnd, count);
    Bytes = count;
}

std::optional<TPcmDigest> TFLACIn::StoredDigest() {
    OpenInputFile();
    if (!FCheckMD5Signature || FBitsPerSample == 0 || FStreamMd5 == TMd5::TDigest{}) return std::nullopt;
    return TPcmDigest{FStreamMd5, FBitsPerSample / 8, FBitsPerSample - FSourceBits};
}

bool TFLACIn::SeekToSample(std::int64_t& SampleNo) {
    FCheckMD5Signature = false;
    WindowStart = 0;
    WindowEnd = 0;
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) return false;
    file->BlockByteCount = 0;
    file->SeekFramePending = false;
    file->SkipSamples = 0;
    file->SeekFrameSkip = 0;
    file->AtEnd = false;
    // The search passes over frames the run does not deliver; damage there
    // is no damage of this run's, and positions start afresh.
    file->NextSample = -1;
    file->DamagedAt = -1;
    file->DamageBeforeEnd = false;
    const std::int64_t streamSamples = file->StreamSamples;
    if (SampleNo < 0 || (streamSamples > 0 && SampleNo > streamSamples)) return false;
    // The library refuses its own end as a target; there is nothing left to decode there.
    if (SampleNo == streamSamples && streamSamples > 0) {
        file->AtEnd = true;
        return true;
    }
    // The library hands over the frame holding its target without checking
    // it (damage found while seeking is not reported), so the target is the
    // sample before the one asked for: the frame that holds the latter is
    // then either that same frame, whose start the run before this one's
    // decodes in full, or the next, which is decoded and checked here.
    const std::int64_t target = SampleNo > 0 ? SampleNo - 1 : 0;
    if (!Api<decltype(FLAC__stream_decoder_seek_absolute)>(fsSeekAbsolute)(file->Decoder.get(),
                                                                           static_cast<FLAC__uint64>(target))) {
        // The library cannot always seek (a stream that does not state its
        // length): decode again from the start and drop what comes before
        // the target. The reset takes the stream back to its beginning.
        file->BlockByteCount = 0;
        if (!Api<decltype(FLAC__stream_decoder_reset)>(fsReset)(file->Decoder.get())) return false;
        file->SkipSamples = SampleNo;
        file->NextSample = -1;
        file->DamagedAt = -1;
        file->DamageBeforeEnd = false;
        return true;
    }
    file->DamagedAt = -1;
    file->DamageBeforeEnd = false;
    file->SeekFrameSkip = static_cast<std::uint32_t>(SampleNo - target);
    // While seeking, the library hands the frame that holds the target to the
    // write callback, already trimmed to begin at it. It is delivered first
    // (after whatever empties the window next, as starting a run does), so
    // delivery starts exactly at SampleNo, which therefore stays as it is.
    file->SeekFramePending = file->BlockByteCount > 0;
    return true;
}

}  // namespace corvanel
