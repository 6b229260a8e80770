#include "audio/wave/WaveOut.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <sys/stat.h>
#include <thread>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/PositionedPcmSource.h"
#include "audio/core/WriteSteps.h"
#include "audio/core/ByteOrder.h"

namespace corvanel {
namespace {

// What a 32-bit RIFF size field can describe.
constexpr std::int64_t kMax32 = 0xFFFFFFFF;

bool FileExists(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

}  // namespace

TWaveOut::TWaveOut() = default;

void TWaveOut::SetWavType(TWavType value) {
    if (FActive) return;
    if (value == wtPCM || value == wtDVIADPCM) FWavType = value;
}

void TWaveOut::SetBlockSize(std::uint16_t value) {
    if (FActive || value == 0 || value % 4 != 0) return;
    FBlockSize = value;
}

void TWaveOut::SetFileMode(TFileOutputMode value) {
    if (FActive) return;
    FFileMode = value;
}

void TWaveOut::OpenFile() {
    if (RunFileMode == foAppend && FileExists(FileName()))
        OpenOutputFileForAppend();
    else
        CreateOutputFile();
}

void TWaveOut::FailStart(const std::string& message, const std::string& reason) {
    try {
        Input()->EndRead();
    } catch (...) {
        // The message below says why the run ends; a failure to close the
        // input's run adds nothing to it.
    }
    DiscardOutputFile();
    throw EAuException(message, reason);
}

void TWaveOut::WriteToFile(const void* data, std::int64_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        const std::int64_t n = Stream->Write(p, count);
        if (n <= 0) throw EAuException("Cannot write file " + FileName(), SystemReason(n < 0 ? errno : ENOSPC));
        p += n;
        count -= n;
    }
}

void TWaveOut::WriteData(const void* data, std::int64_t count) {
    // An appended file keeps its 32-bit header, whose sizes would have to lie
    // past this. (A new file of unknown length marks its sizes as unknown
    // instead, as streaming writers do; a known one gets an RF64 header.)
    if (Appending && FileEnd + count - Layout.RiffOffset - 8 > kMax32)
        throw EAuException("The WAV file would pass 4 GiB, more than its header can describe.");
    WriteToFile(data, count);
    FileEnd += count;
}

void TWaveOut::WriteFieldsAt(const std::vector<wav::TFieldWrite>& fields) {
    for (const wav::TFieldWrite& f : fields) {
        std::uint8_t bytes[8];
        if (f.Width == 8)
            bytes::PutLE64(bytes, f.Value);
        else
            bytes::PutLE32(bytes, static_cast<std::uint32_t>(f.Value));
        if (Stream->Seek(f.Offset, TSeekOrigin::soBeginning) != f.Offset)
            throw EAuException("Cannot write file " + FileName(), SystemReason(errno));
        WriteToFile(bytes, f.Width);
    }
}

void TWaveOut::StartOutput() {
    InputExhausted = false;
    Positioned = nullptr;
    PositionedRan = false;
    Appending = false;
    SamplesBefore = 0;
    SamplesDelivered = 0;
    FileEnd = 0;
    // Until this run has a header of its own there is nothing to patch.
    Layout = wav::TWavLayout{};
    RunFileMode = FFileMode;
    RunTrailing.clear();
    // Behind the data chunk and its pad byte.
    if (RunFileMode != foAppend) RunTrailing = TrailingChunks();
    if (!StreamAttached && WideFileName().empty()) throw EAuException("File name is not assigned.");

    // The source is opened before anything is created: a file that cannot be
    // read leaves no trace in the output folder.
    TAuInput& input = *Input();
    input.BeginRead();
    // The run's own failure, with the system's reason, not what asking the
    // source again might say.
    if (const EAuException* failure = input.StartError()) FailStart(failure->what(), failure->Reason());
    const std::uint32_t channels = input.Channels();
    const std::uint32_t bits = input.BitsPerSample();
    const std::uint32_t rate = input.SampleRate();
    const bool isFloat = input.FloatSamples();
    RunSize = input.Size();
    RunSizeExact = input.SizeExact();
    // A source that could not say what it holds gives no file at all rather
    // than a header describing nothing.
    if (channels == 0 || channels > 0xFFFF || rate == 0 || bits == 0 || bits % 8 != 0 || bits > 32)
        FailStart("Not a valid audio file");
    if (isFloat) {
        if (bits != 32) FailStart("Not a valid audio file");
        // As a source of more than 16 bits is written as extensible PCM
        // whatever was asked: the encoder takes 16-bit integers only.
        FWavType = channels > 2 ? wtExtIEEEFloat : wtIEEEFloat;
    } else {
        // A float run's type is no choice of the caller's.
        if (FWavType == wtIEEEFloat || FWavType == wtExtIEEEFloat) FWavType = wtPCM;
        if (channels > 2 || bits > 16) FWavType = wtExtPCM;
    }
    Positioned = input.PositionedSource();
    // Decoders of estimated lengths may fall a frame or so short of what
    // they announced; a source that ends further from it has a length field
    // that cannot be trusted, and padding up to it could fill the disk.
    PadLimit = static_cast<std::int64_t>(rate) * channels * (bits / 8);

    if (!StreamAttached) {
        try {
            OpenFile();
        } catch (const EAuException& e) {
            FailStart(e.what(), e.Reason());
        }
    }

    wav::TScanResult found;
    const std::int64_t existing = Stream->Size();
    if (RunFileMode == foAppend && existing > 0) {
        found = wav::ScanWavHeader(*Stream);
        if (found.Type != wtPCM && found.Type != wtDVIADPCM && found.Type != wtIEEEFloat)
            FailStart("Cannot append data to this .wav file.");
        // Appended data must follow the old data directly: a chunk behind
        // it would be taken for audio, and a partial frame would shift every
        // frame after it.
        const std::uint16_t align = found.Layout.BlockAlign;
        const std::int64_t dataEnd = found.Layout.DataStartOffset + found.DataSize;
        // RIFF pads a chunk of odd length with a zero byte. The appended
        // data takes its place (a file that keeps it would hold it as audio);
        // a failed run's cut back to the old length brings it back as zero.
        std::uint8_t pad = 1;
        const bool padded = found.DataSize % 2 == 1 && existing == dataEnd + 1 &&
                            Stream->Seek(dataEnd, TSeekOrigin::soBeginning) == dataEnd &&
                            Stream->ReadFully(&pad, 1) == 1 && pad == 0;
        if (dataEnd != existing && !padded)
            FailStart("Cannot append data to this .wav file.", "Something follows its audio data.");
        if (padded && !Stream->SetSize(dataEnd))
            FailStart("Cannot write file " + FileName(), SystemReason(errno));
        if (align == 0 || found.DataSize % align != 0)
            FailStart("Cannot append data to this .wav file.", "Its audio data does not end on a whole frame.");
        FWavType = found.Type;
        FBlockSize = align;
        Appending = true;
    }

    const TWavType type = FWavType;
    RunBlockSize = FBlockSize;
    // Pieces land at offsets fixed by PCM frames in a file of their own: an
    // encoder's blocks or an old file's data would move them.
    if (Positioned != nullptr && (type == wtDVIADPCM || Appending || !RunSizeExact))
        FailStart("Cannot write a file decoded in pieces as ADPCM, by appending, or without its exact length.");
    // Float frames behind integer ones, or the other way round, would be
    // read as noise.
    if (Appending && (type == wtIEEEFloat) != isFloat) FailStart("Cannot append data in different audio format.");
    if ((type == wtPCM || type == wtIEEEFloat) && Appending &&
        (rate != found.SampleRate || bits != found.BitsPerSample || channels != found.Channels))
        FailStart("Cannot append data in different audio format.");
    if (type == wtDVIADPCM) {
        if (bits != 16) FailStart("Cannot encode 8 bit sound into ADPCM.");
        if (Appending && (rate != found.SampleRate || channels != found.Channels))
            FailStart("Cannot append data in different audio format.");
        if (!ima::BlockSizeFits(RunBlockSize, channels))
            FailStart("Cannot encode ADPCM blocks of " + std::to_string(RunBlockSize) + " bytes with " +
                      std::to_string(channels) + " channels.");
        RunChannels = channels;
        PcmBuffer.assign(ima::PcmBytesPerBlock(RunBlockSize, channels), 0);
        Samples.assign(PcmBuffer.size() / 2, 0);
        BlockBuffer.assign(RunBlockSize, 0);
    }

    if (Appending) {
        Layout = found.Layout;
        if (Layout.Type == wtDVIADPCM)
            SamplesBefore = static_cast<std::int64_t>(found.DataSize / RunBlockSize) * Layout.SamplesPerBlock;
        FileEnd = Stream->Seek(0, TSeekOrigin::soEnd);
        return;
    }
    if (type == wtDVIADPCM) {
        // A new file starts the coder afresh; an appended one continues it.
        for (TImaChannel& c : Ima) c.StepIndex = 0;
    }
    // The header announces the trailing chunks too, and with them the pad
    // byte that an odd data size takes before them (an IMA block is even).
    std::int64_t trailing = 0;
    if (!RunTrailing.empty())
        trailing = static_cast<std::int64_t>(RunTrailing.size()) + (type != wtDVIADPCM && RunSize > 0 ? RunSize % 2 : 0);
    const wav::THeaderParams params{type,
                                    rate,
                                    static_cast<std::uint16_t>(channels),
                                    static_cast<std::uint16_t>(bits),
                                    RunBlockSize,
                                    RunSize,
                                    trailing};
    Layout = wav::LayoutOf(params);
    const std::vector<std::uint8_t> header = wav::BuildHeader(params);
    WriteToFile(header.data(), static_cast<std::int64_t>(header.size()));
    FileEnd = static_cast<std::int64_t>(header.size());
}

bool TWaveOut::WriteNextBlock(bool Abort) {
    if (Abort || InputExhausted) return false;
    if (Positioned != nullptr) return WritePositioned();
    return Layout.Type == wtDVIADPCM ? WriteImaBlock() : WritePcmBlock();
}

bool TWaveOut::WritePositioned() {
    // The pieces were all handed out; only the worker's stop signal, set just
    // after the flag that stopped them, is still to come.
    if (PositionedRan) {
        std::this_thread::yield();
        return true;
    }
    PositionedRan = true;
    // The data chunk of this run's file.
    class TDataSink final : public TPositionedPcmSource::TSink {
    public:
        TDataSink(TWaveOut& writer, std::int64_t start) : Writer(writer), Start(start) {}
        void Write(std::int64_t offset, const std::uint8_t* data, std::uint32_t bytes) override {
            Writer.WriteAt(Start + offset, data, bytes);
        }
        void ReadBack(std::int64_t offset, std::uint8_t* data, std::uint32_t bytes) override {
            Writer.ReadAt(Start + offset, data, bytes);
        }
        std::int64_t FileOffset() const override { return Start; }

    private:
        TWaveOut& Writer;
        const std::int64_t Start;
    } sink(*this, Layout.DataStartOffset);
    const std::int64_t start = Layout.DataStartOffset;
    const bool complete = Positioned->DeliverAll(sink, [this] { return RunStopWanted(); });
    FileEnd = start + Positioned->DeliveredWithoutGap();
    InputExhausted = complete;
    // A stop leaves data to come, which makes the run a stopped one.
    return !complete;
}

bool TWaveOut::WritePcmBlock() {
    const std::uint8_t* buffer = nullptr;
    const std::uint32_t step = WriteStep(FileEnd);
    std::uint32_t bytes = step;
    // A source that fails mid-way ends the run; its message is the run's.
    Input()->ReadData(buffer, bytes);
    if (bytes == 0 || buffer == nullptr) return false;
    if (bytes == step) {
        WriteData(buffer, bytes);
        return true;
    }
    // A decoder that hands over a frame at a time (an MP3 frame is 4.6 KB)
    // would cost a write each: its blocks are gathered into a step first,
    // and what is gathered is written before a failure ends the run, so
    // that a kept partial file holds all that was decoded.
    Gathered.assign(buffer, buffer + bytes);
    try {
        while (Gathered.size() < step) {
            bytes = step - static_cast<std::uint32_t>(Gathered.size());
            Input()->ReadData(buffer, bytes);
            if (bytes == 0 || buffer == nullptr) break;
            Gathered.insert(Gathered.end(), buffer, buffer + bytes);
        }
    } catch (...) {
        WriteData(Gathered.data(), static_cast<std::int64_t>(Gathered.size()));
        throw;
    }
    WriteData(Gathered.data(), static_cast<std::int64_t>(Gathered.size()));
    return true;
}

bool TWaveOut::WriteImaBlock() {
    std::fill(PcmBuffer.begin(), PcmBuffer.end(), std::uint8_t{0});
    std::size_t filled = 0;
    while (filled < PcmBuffer.size()) {
        const std::uint32_t got =
            Input()->CopyData(PcmBuffer.data() + filled, static_cast<std::uint32_t>(PcmBuffer.size() - filled));
        if (got == 0) {
            InputExhausted = true;
            break;
        }
        filled += got;
    }
    SamplesDelivered += static_cast<std::int64_t>(filled / (2 * RunChannels));
    // What the input did not fill stays zero: the last block ends in silence.
    for (std::size_t i = 0; i < Samples.size(); ++i)
        Samples[i] = static_cast<std::int16_t>(bytes::GetLE16(PcmBuffer.data() + 2 * i));
    ima::EncodeImaBlock(Samples, BlockBuffer, std::span<TImaChannel>(Ima.data(), RunChannels == 2 ? 2 : 1));
    WriteData(BlockBuffer.data(), static_cast<std::int64_t>(BlockBuffer.size()));
    return true;
}

std::int64_t TWaveOut::FactSamples() const {
    return Layout.Type == wtDVIADPCM ? SamplesBefore + SamplesDelivered : -1;
}

void TWaveOut::CompleteFile() {
    // A start that failed before the header leaves nothing to complete.
    if (Layout.Type == wtUnsupported) return;
    // A run that delivered less than an estimated Size is padded with
    // silence, so that the data chunk holds what the header announced. A
    // short exact Size never gets here: the input fails the run instead.
    const std::int64_t written = FileEnd - Layout.DataStartOffset;
    const bool asWritten = RunSize < 0 || RunSizeExact || RunFileMode == foAppend || StopRequested() ||
                           Layout.Type == wtDVIADPCM || RunSize - written > PadLimit;
    if (!asWritten && written < RunSize) {
        static constexpr std::int64_t kZeroChunk = 65536;
        const std::vector<std::uint8_t> zeros(kZeroChunk, 0);
        Stream->Seek(FileEnd, TSeekOrigin::soBeginning);
        for (std::int64_t left = RunSize - written; left > 0;) {
            const std::int64_t n = std::min(kZeroChunk, left);
            WriteData(zeros.data(), n);
            left -= n;
        }
    }
    const std::int64_t trailing = WriteTrailing();
    WriteFieldsAt(wav::SizePatches(Layout, FileEnd + trailing, FactSamples(), trailing));
}

std::int64_t TWaveOut::WriteTrailing() {
    if (RunTrailing.empty()) return 0;
    // Pieces were placed anywhere in the file, so the stream may stand
    // elsewhere; the chunks go where the data ends, in every path alike.
    if (Stream->Seek(FileEnd, TSeekOrigin::soBeginning) != FileEnd)
        throw EAuException("Cannot write file " + FileName(), SystemReason(errno));
    std::int64_t written = 0;
    if ((FileEnd - Layout.DataStartOffset) % 2 == 1) {
        const std::uint8_t pad = 0;
        WriteToFile(&pad, 1);
        written = 1;
    }
    WriteToFile(RunTrailing.data(), static_cast<std::int64_t>(RunTrailing.size()));
    return written + static_cast<std::int64_t>(RunTrailing.size());
}

void TWaveOut::KeepWholeFrames() {
    const std::int64_t align = Layout.BlockAlign == 0 ? 1 : Layout.BlockAlign;
    // What reached the disk, a write cut short by a full disk included.
    std::int64_t written = std::max<std::int64_t>(Stream->Size() - Layout.DataStartOffset, 0);
    // Pieces written out of order may lie past a gap; only what precedes
    // the first gap is the source's beginning.
    if (Positioned != nullptr) written = std::min(written, Positioned->DeliveredWithoutGap());
    const std::int64_t kept = written / align;
    FileEnd = Layout.DataStartOffset + kept * align;
    if (!Stream->SetSize(FileEnd)) throw EAuException("Cannot write file " + FileName(), SystemReason(errno));
    // The samples of a block that did not make it are not in the file.
    std::int64_t samples = FactSamples();
    if (samples >= 0) samples = std::min<std::int64_t>(samples, kept * Layout.SamplesPerBlock);
    const std::int64_t trailing = WriteTrailing();
    WriteFieldsAt(wav::SizePatches(Layout, FileEnd + trailing, samples, trailing));
}

void TWaveOut::FinishOutput() {
    std::exception_ptr failure;
    if (Stream != nullptr) {
        try {
            if (RunEnd() == reCompleted) {
                CompleteFile();
                CommitOutputFile();
            } else if (RunEnd() == reFailed && KeepPartial() && !Appending && Layout.Type != wtUnsupported &&
                       FileEnd >= Layout.DataStartOffset) {
                KeepWholeFrames();
                CommitOutputFile();
            } else {
                DiscardOutputFile();
            }
        } catch (...) {
            failure = std::current_exception();
            DiscardOutputFile();
        }
    }
    if (TAuInput* input = Input()) input->EndRead();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvanel
