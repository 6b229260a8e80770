#include "audio/inputs/ModuleDecoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/BlockBuffer.h"

namespace corvanel {
namespace {

TStream& Self(void* context) {
    return *static_cast<TStream*>(context);
}

// The callbacks run inside module calls: nothing is thrown through them,
// and the errno of a failed call goes back with it. A stream that failed
// without an errno (one of memory, say) reports an I/O error.
template <typename Body>
std::int64_t Answer(int* systemError, Body body) noexcept {
    try {
        errno = 0;
        const std::int64_t result = body();
        if (result < 0) *systemError = errno != 0 ? errno : EIO;
        return result;
    } catch (...) {
        *systemError = EIO;
        return -1;
    }
}

std::int64_t ReadCallback(void* context, void* buffer, std::int64_t count, int* systemError) {
    return Answer(systemError, [&] { return Self(context).Read(buffer, count); });
}

std::int64_t SeekCallback(void* context, std::int64_t offset, int* systemError) {
    return Answer(systemError, [&] { return Self(context).Seek(offset, TSeekOrigin::soBeginning); });
}

std::int64_t TellCallback(void* context, int* systemError) {
    return Answer(systemError, [&] { return Self(context).Position(); });
}

std::int64_t SizeCallback(void* context, int* systemError) noexcept {
    // An unknown length (-1) is no failure.
    try {
        return Self(context).Size();
    } catch (...) {
        *systemError = EIO;
        return -1;
    }
}

}  // namespace

std::exception_ptr TModuleDecoder::Translate(const TModuleError& error) {
    if (error.Code == mcDamaged && error.Sample >= 0) return std::make_exception_ptr(EAuException::Damaged(error.Sample));
    std::string message(error.Message, strnlen(error.Message, sizeof error.Message));
    return std::make_exception_ptr(
        EAuException(message, error.SystemError != 0 ? SystemReason(error.SystemError) : std::string()));
}

TModuleDecoder::TModuleDecoder(const TLibraryBinding& library, TStream& stream)
    : Library(library), Callbacks{&stream, ReadCallback, SeekCallback, TellCallback, SizeCallback} {
    library.RequireLoaded();
    auto* open = library.Entry<TModuleOpenFn>(msOpen);
    auto* getFormat = library.Entry<TModuleGetFormatFn>(msGetFormat);
    // Every entry is looked up before a decoder exists that could not be closed.
    library.Entry<TModuleCloseFn>(msClose);
    library.Entry<TModuleReadFn>(msRead);
    library.Entry<TModuleSeekFn>(msSeek);
    TModuleError error{};
    if (open(&Callbacks, &Handle, &error) != mcOk) {
        Handle = nullptr;
        std::rethrow_exception(Translate(error));
    }
    if (getFormat(Handle, &FFormat, &error) != mcOk) {
        library.Entry<TModuleCloseFn>(msClose)(std::exchange(Handle, nullptr));
        std::rethrow_exception(Translate(error));
    }
}

TModuleDecoder::~TModuleDecoder() {
    if (Handle != nullptr && Library.Slot(msClose) != nullptr) Library.Entry<TModuleCloseFn>(msClose)(Handle);
}

std::int64_t TModuleDecoder::Read(std::uint8_t* buffer, std::int64_t frames, std::exception_ptr& failure) {
    TModuleError error{};
    std::int64_t written = 0;
    if (Library.Entry<TModuleReadFn>(msRead)(Handle, buffer, frames, &written, &error) != mcOk)
        failure = Translate(error);
    return written;
}

bool TModuleDecoder::Seek(std::int64_t sample) {
    TModuleError error{};
    return Library.Entry<TModuleSeekFn>(msSeek)(Handle, sample, &error) == mcOk;
}

// ---- TModuleFileIn -------------------------------------------------------------

namespace {

// Others may read the file meanwhile, but not hold it alone.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyWrite;

}  // namespace

TModuleFileIn::TModuleFileIn(const TLibraryBinding& library, const char* moduleName, const TModuleDelivery& delivery)
    : TAuFileIn(delivery.InactiveMessage), Library(library), Delivery(delivery) {
    if (!library.Loaded()) throw EAuException(std::string(moduleName) + " library could not be loaded.");
    FSeekable = true;
}

struct TModuleFileIn::TFile final : TAuReader {
    // Opens the stream and the module's decoder over it, which reads the header.
    TFile(TModuleFileIn& input, const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

    void Refill(std::uint32_t request);

    // The run's Size and Position, and the delivery, stay the input's.
    TModuleFileIn& Input;
    std::unique_ptr<TModuleDecoder> Decoder;
    TBlockBuffer Window;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
    // A failure met after frames that are still to be delivered: they come
    // first, the failure with the next refill.
    std::exception_ptr PendingFailure;
    // The decoder has delivered its last frame.
    bool Exhausted = false;
};


std::unique_ptr<TAuReader> TModuleFileIn::OpenReader(const TReaderSource& source) {
    FStatedFormat = {};
    auto file = std::make_unique<TFile>(*this, source);
    FStatedFormat = file->Decoder->Format();
    FPosition = 0;
    FSampleCount = FStatedFormat.Samples;
    return file;
}

TModuleFileIn::TFile::TFile(TModuleFileIn& input, const TReaderSource& source)
    : TAuReader(source, kOpenMode), Input(input) {
    // Decoding reads the file from start to end: a file not in the page
    // cache must come in with the kernel's read-ahead, not one synchronous
    // disk read per request of the demuxer.
    Stream().AdviseSequential();
    Decoder = std::make_unique<TModuleDecoder>(input.Library, Stream());
    const TModuleFormat& format = Decoder->Format();
    FFormat.BitsPerSample = static_cast<std::uint32_t>(format.Bits);
    FFormat.SampleRate = static_cast<std::uint32_t>(format.SampleRate);
    FFormat.Channels = static_cast<std::uint32_t>(format.Channels);
    FFormat.FrameSpacing = std::max<std::int64_t>(1, format.FrameLength);
    FFormat.Size = format.Samples < 0 ? -1 : format.Samples * (format.Bits / 8) * format.Channels;
    // The header counts the samples.
    FFormat.SizeExact = format.Samples > 0;
    FFormat.Seekable = true;
}

void TModuleFileIn::TFile::Refill(std::uint32_t request) {
    WindowStart = 0;
    WindowEnd = 0;
    if (PendingFailure) std::rethrow_exception(std::exchange(PendingFailure, nullptr));
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    if (Exhausted || frameBytes == 0) return;
    // A request for part of a frame decodes the whole frame.
    const std::uint32_t windowBytes = Input.Delivery.WindowBytes;
    const std::uint64_t wanted = windowBytes > 0 ? windowBytes / frameBytes
                                                 : (std::uint64_t{request} + frameBytes - 1) / frameBytes;
    const auto frames = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, wanted));
    std::uint8_t* buffer = Window.Reserve(std::size_t{frames} * frameBytes);
    const std::int64_t got = Decoder->Read(buffer, frames, PendingFailure);
    WindowEnd = static_cast<std::uint32_t>(got) * frameBytes;
    // A damaged file must not pass for a shorter one.
    if (PendingFailure && got == 0) std::rethrow_exception(std::exchange(PendingFailure, nullptr));
    if (got < frames && !PendingFailure) Exhausted = true;
}

void TModuleFileIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    if (Input.Delivery.WholeFrames && frameBytes > 0) Bytes -= Bytes % frameBytes;
    if (Bytes == 0) return;
    const std::int64_t size = Input.FSize;
    const std::int64_t position = Input.FPosition;
    if (size >= 0 && size - position < Bytes) Bytes = static_cast<std::uint32_t>(std::max<std::int64_t>(0, size - position));
    if (Bytes == 0) return;
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) Refill(Bytes);
    Buffer = Window.Take(WindowStart, WindowEnd, Bytes);
}

bool TModuleFileIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    // Frames decoded before the seek would otherwise come first.
    WindowStart = 0;
    WindowEnd = 0;
    PendingFailure = nullptr;
    Exhausted = false;
    return Decoder->Seek(SampleNo);
}

}  // namespace corvanel
