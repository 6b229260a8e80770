#include "audio/wave/WaveOut.h"

#include <exception>
#include <sys/stat.h>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/ByteOrder.h"

namespace corvanel {
namespace {

// Open existing, read and write, no sharing.
constexpr std::uint16_t fmAppend = 18;
// PCM moves from the input's buffer to the file in steps of this many bytes.
constexpr std::uint32_t PcmStepBytes = 16384;

bool FileExists(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

}  // namespace

TWaveOut::TWaveOut() = default;

TWaveOut::~TWaveOut() {
    EndWorker();
}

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
    if (WideFileName().empty()) throw EAuException("File name is not assigned.");
    if (RunFileMode == foAppend && FileExists(FileName()))
        OwnStream = std::make_unique<TAuFileStream>(FileName(), fmAppend);
    else
        OwnStream = std::make_unique<TAuFileStream>(FileName(), TAuFileStream::fmCreate);
    Stream = OwnStream.get();
}

void TWaveOut::CloseFile() {
    if (StreamAttached) return;
    Stream = nullptr;
    OwnStream.reset();
}

void TWaveOut::FailStart(const std::string& message) {
    try {
        Input()->EndRead();
    } catch (...) {
        // The message below says why the run ends; a failure to close the
        // input's run adds nothing to it.
    }
    CloseFile();
    throw EAuException(message);
}

void TWaveOut::WriteToFile(const void* data, std::int64_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        const std::int64_t n = Stream->Write(p, count);
        if (n <= 0) {
            WriteFailed = true;
            throw EAuException("Cannot write file " + FileName());
        }
        p += n;
        count -= n;
    }
}

void TWaveOut::WriteFieldsAt(const std::vector<wav::TFieldWrite>& fields) {
    for (const wav::TFieldWrite& f : fields) {
        std::uint8_t bytes[8];
        if (f.Width == 8)
            bytes::PutLE64(bytes, f.Value);
        else
            bytes::PutLE32(bytes, static_cast<std::uint32_t>(f.Value));
        if (Stream->Seek(f.Offset, TSeekOrigin::soBeginning) != f.Offset) {
            WriteFailed = true;
            throw EAuException("Cannot write file " + FileName());
        }
        WriteToFile(bytes, f.Width);
    }
}

void TWaveOut::StartOutput() {
    InputExhausted = false;
    WriteFailed = false;
    ReadFailed = false;
    Appending = false;
    // Until this run has a header of its own there is nothing to patch.
    Layout = wav::TWavLayout{};
    RunFileMode = FFileMode;
    if (!StreamAttached) OpenFile();

    TAuInput& input = *Input();
    input.BeginRead();
    const std::uint32_t channels = input.Channels();
    const std::uint32_t bits = input.BitsPerSample();
    const std::uint32_t rate = input.SampleRate();
    RunSize = input.Size();
    // A source that could not say what it holds gives no file at all rather
    // than a header describing nothing.
    if (channels == 0 || channels > 0xFFFF || rate == 0 || bits == 0 || bits % 8 != 0 || bits > 32)
        FailStart(input.StartFailure().empty() ? "Not a valid audio file" : input.StartFailure());
    if (channels > 2 || bits > 16) FWavType = wtExtPCM;
    // Decoders may fall a frame or so short of what they announced; a source
    // that ends further from it has a length field that cannot be trusted,
    // and padding up to it could fill the disk with silence.
    PadLimit = static_cast<std::int64_t>(rate) * channels * (bits / 8);

    wav::TScanResult found;
    if (RunFileMode == foAppend && Stream->Size() > 0) {
        found = wav::ScanWavHeader(*Stream);
        if (found.Type != wtPCM && found.Type != wtDVIADPCM) FailStart("Cannot append data to this .wav file.");
        FWavType = found.Type;
        FBlockSize = found.Layout.BlockAlign;
        Appending = true;
    }

    const TWavType type = FWavType;
    RunBlockSize = FBlockSize;
    if (type == wtPCM && Appending &&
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
        Stream->Seek(0, TSeekOrigin::soEnd);
        return;
    }
    if (type == wtDVIADPCM) {
        // A new file starts the coder afresh; an appended one continues it.
        for (TImaChannel& c : Ima) c.StepIndex = 0;
    }
    const wav::THeaderParams params{type,
                                    rate,
                                    static_cast<std::uint16_t>(channels),
                                    static_cast<std::uint16_t>(bits),
                                    RunBlockSize,
                                    RunSize};
    Layout = wav::LayoutOf(params);
    const std::vector<std::uint8_t> header = wav::BuildHeader(params);
    WriteToFile(header.data(), static_cast<std::int64_t>(header.size()));
}

bool TWaveOut::WriteNextBlock(bool Abort) {
    if (Abort || InputExhausted) return false;
    return Layout.Type == wtDVIADPCM ? WriteImaBlock() : WritePcmBlock();
}

bool TWaveOut::WritePcmBlock() {
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = PcmStepBytes;
    try {
        Input()->ReadData(buffer, bytes);
    } catch (...) {
        // A source that fails mid-way ends the run with what it delivered,
        // and the failure is the run's: its message reaches ErrorMessage.
        ReadFailed = true;
        throw;
    }
    if (bytes == 0 || buffer == nullptr) return false;
    WriteToFile(buffer, bytes);
    return true;
}

bool TWaveOut::WriteImaBlock() {
    std::fill(PcmBuffer.begin(), PcmBuffer.end(), std::uint8_t{0});
    std::size_t filled = 0;
    try {
        while (filled < PcmBuffer.size()) {
            const std::uint32_t got =
                Input()->CopyData(PcmBuffer.data() + filled, static_cast<std::uint32_t>(PcmBuffer.size() - filled));
            if (got == 0) {
                InputExhausted = true;
                break;
            }
            filled += got;
        }
    } catch (...) {
        ReadFailed = true;
        throw;
    }
    // What the input did not fill stays zero: the last block ends in silence.
    for (std::size_t i = 0; i < Samples.size(); ++i)
        Samples[i] = static_cast<std::int16_t>(bytes::GetLE16(PcmBuffer.data() + 2 * i));
    ima::EncodeImaBlock(Samples, BlockBuffer, std::span<TImaChannel>(Ima.data(), RunChannels == 2 ? 2 : 1));
    WriteToFile(BlockBuffer.data(), static_cast<std::int64_t>(BlockBuffer.size()));
    return true;
}

void TWaveOut::CompleteFile() {
    // A start that failed before the header leaves nothing to complete.
    if (Layout.Type == wtUnsupported) return;
    std::exception_ptr padFailure;
    // A run that delivered less than its announced Size is padded with
    // silence, so that the data chunk holds what the header announced; every
    // other run is described as written.
    const std::int64_t written = Stream->Seek(0, TSeekOrigin::soEnd) - Layout.DataStartOffset;
    const bool asWritten = RunSize < 0 || RunFileMode == foAppend || StopRequested() || WriteFailed ||
                           ReadFailed || Layout.Type == wtDVIADPCM || RunSize - written > PadLimit;
    if (!asWritten) {
        const std::int64_t target = Layout.DataStartOffset + RunSize;
        std::int64_t length = Stream->Seek(0, TSeekOrigin::soEnd);
        try {
            static constexpr std::int64_t ZeroChunk = 65536;
            const std::vector<std::uint8_t> zeros(ZeroChunk, 0);
            while (length >= 0 && length < target) {
                const std::int64_t n = std::min(ZeroChunk, target - length);
                WriteToFile(zeros.data(), n);
                length += n;
            }
        } catch (const EAuException&) {
            padFailure = std::current_exception();
        }
    }
    const std::int64_t length = Stream->Size();
    // A header that never reached the file has nothing to describe.
    if (length >= Layout.DataStartOffset) WriteFieldsAt(wav::SizePatches(Layout, length));
    if (padFailure) std::rethrow_exception(padFailure);
}

void TWaveOut::FinishOutput() {
    std::exception_ptr failure;
    if (Stream != nullptr) {
        try {
            CompleteFile();
        } catch (...) {
            failure = std::current_exception();
        }
        CloseFile();
    }
    if (TAuInput* input = Input()) input->EndRead();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvanel
