#include "audio/inputs/WMIn.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/Rounding.h"
#include "audio/inputs/Mpg123Source.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"

namespace corvanel {
namespace {

// Reading, while other programs may read and write the file.
constexpr std::uint16_t kReadSharingAll = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;
// Where the reader is given the stream again when it cannot open it at its start.
constexpr std::int64_t kRetryOffset = 30;

// The bytes of `samples` sample frames; a count no file could hold (the
// rate and channels come from a header too) saturates instead of wrapping.
std::int64_t PcmBytes(std::int64_t samples, std::uint32_t channels, std::uint32_t bitsPerSample) {
    const __int128 bytes = static_cast<__int128>(samples) * channels * (bitsPerSample / 8);
    return bytes > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

bool Qualifies(int request, const TWmWaveFormat& target, const TWmMediaType& format, const TWmSelection& selection) {
    if (format.FormatType != TWmFormatType::ftWaveFormatEx) return false;
    const TWmWaveFormat& w = format.Wave;
    if (request == 0)
        return w.Channels == target.Channels && w.SamplesPerSec == target.SamplesPerSec &&
               w.BitsPerSample >= selection.BitsPerSample;
    if (request > 0) return w.Channels == static_cast<std::uint32_t>(request);
    return w.Channels >= selection.Channels && w.SamplesPerSec >= selection.SampleRate &&
           w.BitsPerSample >= selection.BitsPerSample;
}

}  // namespace

int ChannelRequest(TChannelsNumber channels) {
    switch (channels) {
        case TChannelsNumber::cnMaxAvailable:
            return -1;
        case TChannelsNumber::cn5dot1:
            return 6;
        case TChannelsNumber::cn7dot1:
            return 8;
        default:
            return 0;
    }
}

int WalkOutputFormats(int request, const TWmWaveFormat& native, std::uint32_t output,
                      const std::vector<TWmMediaType>& formats, TWmSelection& selection) {
    int chosen = -1;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (!Qualifies(request, native, formats[i], selection)) continue;
        const TWmWaveFormat& w = formats[i].Wave;
        // The channels and rate are recorded with the format that has them, so
        // the selection always describes one format of one output.
        selection.Channels = w.Channels;
        selection.SampleRate = w.SamplesPerSec;
        selection.BitsPerSample = w.BitsPerSample;
        selection.HasAudio = true;
        selection.OutputNumber = output;
        chosen = static_cast<int>(i);
    }
    return chosen;
}

TWmLength WmLength(std::uint64_t duration, std::uint32_t sampleRate, std::uint32_t channels,
                   std::uint32_t bitsPerSample) {
    TWmLength length;
    const std::int64_t hundredths =
        DivRoundHalfEven(static_cast<std::int64_t>(std::min<std::uint64_t>(duration, std::numeric_limits<std::int64_t>::max())), 100000);
    length.DurationCs = static_cast<std::int32_t>(std::min<std::int64_t>(hundredths, std::numeric_limits<std::int32_t>::max()));
    // DurationCs / 100 x SampleRate, truncated; in integers so that no binary
    // fraction (234.57 is none) loses the last frame.
    length.SampleCount = static_cast<std::int64_t>(length.DurationCs) * sampleRate / 100;
    length.Size = PcmBytes(length.SampleCount, channels, bitsPerSample);
    return length;
}

// ---- the reader record -----------------------------------------------------------

void OpenWmReader(wma_sync_reader& Reader, TStream& Stream, bool Discrete, int Request) {
    CloseWmReader(Reader);
    Reader = {};
    if (TWmSyncReader::Create(Reader.SyncReader) != wrOk || Reader.SyncReader == nullptr) {
        Reader.SyncReader.reset();
        return;
    }
    TWmSyncReader& reader = *Reader.SyncReader;
    Reader.Adapter = std::make_shared<TAudioStream>(Stream);
    bool opened = reader.OpenStream(Reader.Adapter) == wrOk;
    Reader.FfmpegTried = reader.FfmpegTried();
    if (!opened) {
        Reader.Adapter->Seek(kRetryOffset, 0, nullptr);
        opened = reader.OpenStream(Reader.Adapter) == wrOk;
        Reader.FfmpegTried = Reader.FfmpegTried || reader.FfmpegTried();
        if (!opened) {
            CloseWmReader(Reader);
            return;
        }
    }
    std::uint32_t outputs = 0;
    if (reader.GetOutputCount(outputs) != wrOk) {
        CloseWmReader(Reader);
        return;
    }

    TWmSelection selection;
    for (std::uint32_t output = 0; output < outputs; ++output) {
        TWmMediaType native;
        if (reader.GetOutputProps(output, native) != wrOk || native.MajorType != TWmMajorType::mtAudio) continue;
        reader.SetOutputSetting(output, "EnableDiscreteOutput", TWmAttrType::atBool, Discrete ? 0xFFFFFFFFu : 0u);
        if (Request > 2)
            reader.SetOutputSetting(output, "SpeakerConfig", TWmAttrType::atDword, static_cast<std::uint32_t>(Request));
        std::uint32_t count = 0;
        reader.GetOutputFormatCount(output, count);
        std::vector<TWmMediaType> formats;
        for (std::uint32_t i = 0; i < count; ++i) {
            TWmMediaType format;
            if (reader.GetOutputFormat(output, i, format) == wrOk) formats.push_back(format);
        }
        const int chosen = WalkOutputFormats(Request, native.Wave, output, formats, selection);
        if (chosen >= 0) reader.SetOutputProps(output, formats[static_cast<std::size_t>(chosen)]);
    }
    Reader.HasAudio = selection.HasAudio;
    Reader.OutputNumber = selection.OutputNumber;
    Reader.Channels = selection.Channels;
    Reader.SampleRate = selection.SampleRate;
    Reader.BitsPerSample = selection.BitsPerSample;
    if (!Reader.HasAudio) return;

    reader.GetStreamNumberForOutput(Reader.OutputNumber, Reader.StreamNumber);
    Reader.IsProtected = reader.SetReadStreamSamples(Reader.StreamNumber, false) == wrProtectedContent;
    TWmAttrType type;
    std::uint64_t duration = 0;
    Reader.Duration = reader.GetAttributeByName(0, "Duration", type, duration) == wrOk ? duration : 0;
    std::uint64_t value = 0;
    if (reader.GetAttributeByName(Reader.StreamNumber, "LengthSamples", type, value) == wrOk)
        Reader.LengthSamples = static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
    Reader.LengthExact =
        reader.GetAttributeByName(Reader.StreamNumber, "LengthExact", type, value) == wrOk && value != 0;
}

void ReadWmData(wma_sync_reader& Reader, const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    for (;;) {
        if (Reader.CurrentSample != nullptr) {
            const std::uint8_t* data = nullptr;
            std::uint32_t length = 0;
            Reader.CurrentSample->GetBufferAndLength(data, length);
            if (Reader.SampleOffset < length) {
                Bytes = std::min(Bytes, length - Reader.SampleOffset);
                Buffer = data + Reader.SampleOffset;
                Reader.SampleOffset += Bytes;
                return;
            }
        }
        Reader.CurrentSample.reset();
        Reader.SampleOffset = 0;
        const TWmResult r = Reader.SyncReader == nullptr
                                ? wrNoMoreSamples
                                : Reader.SyncReader->GetNextSample(Reader.StreamNumber, Reader.CurrentSample);
        if (r == wrCannotConvert) {
            Reader.CurrentSample.reset();
            // Ending quietly here would leave an output without the audio.
            throw EAuException("Cannot convert the decoded audio into " + std::to_string(Reader.Channels) +
                               " channels of " + std::to_string(Reader.BitsPerSample) + "-bit samples");
        }
        if (r != wrOk) {
            Reader.CurrentSample.reset();
            Buffer = nullptr;
            Bytes = 0;
            return;
        }
    }
}

bool SeekWmReader(wma_sync_reader& Reader, std::int64_t Start) {
    // Audio from before the new position is never delivered after it.
    Reader.CurrentSample.reset();
    Reader.SampleOffset = 0;
    if (Reader.SyncReader == nullptr || Start < 0) return false;
    return Reader.SyncReader->SetRange(static_cast<std::uint64_t>(Start), 0) == wrOk;
}

void CloseWmReader(wma_sync_reader& Reader) {
    if (Reader.SyncReader != nullptr) Reader.SyncReader->Close();
    Reader.CurrentSample.reset();
    Reader.SampleOffset = 0;
    Reader.SyncReader.reset();
    Reader.Adapter.reset();
}

// ---- TWMIn --------------------------------------------------------------------

struct TWMIn::TFile final : TAuFileIn::TOpenFile {
    ~TFile() override { CloseWmReader(Reader); }

    wma_sync_reader Reader;
};

void TWMIn::SetHighPrecision(bool value) {
    if (FActive || FOutputChannels != TChannelsNumber::cnMonoOrStereo) return;
    FHighPrecision = value;
    ReopenInputFile();
}

void TWMIn::SetOutputChannels(TChannelsNumber value) {
    if (FActive) return;
    if (value != TChannelsNumber::cnMonoOrStereo) FHighPrecision = true;
    FOutputChannels = value;
    ReopenInputFile();
}

std::unique_ptr<TAuFileIn::TOpenFile> TWMIn::OpenFile() {
    if (!StreamAttached && WideFileName().empty()) throw EAuException("File name is not assigned");
    OpenFileStream(kReadSharingAll);

    auto file = std::make_unique<TFile>();
    wma_sync_reader& reader = file->Reader;
    OpenWmReader(reader, *Stream, FHighPrecision, ChannelRequest(FOutputChannels));
    FFileValid = reader.HasAudio;
    if (reader.SyncReader == nullptr) {
        // Said at once, so that a run over such a file ends with this reason
        // instead of an empty result.
        // FFmpeg is asked only when the file went to it: loading it to word
        // the refusal of a bad MP3 would cost what libmpg123 saves.
        throw EAuException(reader.FfmpegTried && ff::FfmpegContainers() == nullptr ? ff::LibraryMissingText
                                                                                    : "File is not a readable WMA or MP3 file");
    }
    if (reader.IsProtected) throw EAuException("File is protected");
    // Nothing to read: a run would report an empty file as converted.
    if (!reader.HasAudio) throw EAuException("File has no audio stream in a format this input delivers");
    TWmLength length = WmLength(reader.Duration, reader.SampleRate, reader.Channels, reader.BitsPerSample);
    // The reader's count is exact where the hundredths of the "Duration"
    // are not: a writer announcing it pads nothing and cuts nothing.
    if (reader.LengthSamples >= 0) {
        length.SampleCount = reader.LengthSamples;
        length.Size = PcmBytes(length.SampleCount, reader.Channels, reader.BitsPerSample);
    }
    FDurationCs = length.DurationCs;
    FChannels = reader.Channels;
    FBitsPerSample = reader.BitsPerSample;
    FSampleRate = reader.SampleRate;
    FSampleCount = length.SampleCount;
    FileSampleCount = length.SampleCount;
    FSize = length.Size;
    FSizeExact = reader.LengthExact && length.Size > 0;
    FSeekable = true;
    return file;
}

void TWMIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    const std::int64_t size = FSize;
    if (size > 0 && size - FPosition < Bytes) Bytes = static_cast<std::uint32_t>(std::max<std::int64_t>(0, size - FPosition));
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) {
        Buffer = nullptr;
        Bytes = 0;
        return;
    }
    ReadWmData(file->Reader, Buffer, Bytes);
    if (file->Reader.SyncReader == nullptr) return;
    ConcealedAt.clear();
    file->Reader.SyncReader->TakeConcealed(ConcealedAt);
    for (const std::int64_t at : ConcealedAt) NoteConcealed(at);
}

bool TWMIn::SeekToSample(std::int64_t& SampleNo) {
    TFile* file = OpenedFile<TFile>();
    if (!FActive || file == nullptr || FileSampleCount <= 0) return false;
    // In 100-nanosecond units, finer than a sample at any rate: the reader
    // lands on the sample asked for, not on the nearest hundredth.
    if (SampleNo < 0 || FSampleRate == 0) return false;
    return SeekWmReader(file->Reader, static_cast<std::int64_t>(
                                    static_cast<long double>(SampleNo) * 10000000 / FSampleRate + 0.5L));
}

TMP3In::TMP3In() {
    Mpg123Library().RequireLoaded();
}

}  // namespace corvanel
