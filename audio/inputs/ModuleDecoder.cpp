#include "audio/inputs/ModuleDecoder.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/AuInput.h"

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
    : Library(library), Delivery(delivery) {
    if (!library.Loaded()) throw EAuException(std::string(moduleName) + " library could not be loaded.");
    FSeekable = true;
}

struct TModuleFileIn::TFile final : TAuFileIn::TOpenFile {
    std::unique_ptr<TModuleDecoder> Decoder;
    // A failure met after frames that are still to be delivered: they come
    // first, the failure with the next refill.
    std::exception_ptr PendingFailure;
    // The decoder has delivered its last frame.
    bool Exhausted = false;
};

TModuleDecoder* TModuleFileIn::OpenDecoder() const {
    TFile* file = OpenedFile<TFile>();
    return file != nullptr ? file->Decoder.get() : nullptr;
}

std::unique_ptr<TAuFileIn::TOpenFile> TModuleFileIn::OpenFile() {
    FFileValid = false;
    if (!StreamAttached && WideFileName().empty()) throw EAuException(Delivery.UnnamedMessage);
    OpenFileStream(kOpenMode);
    // Decoding reads the file from start to end: a file not in the page
    // cache must come in with the kernel's read-ahead, not one synchronous
    // disk read per request of the demuxer.
    Stream->AdviseSequential();
    auto file = std::make_unique<TFile>();
    file->Decoder = std::make_unique<TModuleDecoder>(Library, *Stream);
    const TModuleFormat& format = file->Decoder->Format();
    FPosition = 0;
    FBitsPerSample = static_cast<std::uint32_t>(format.Bits);
    FSampleRate = static_cast<std::uint32_t>(format.SampleRate);
    FChannels = static_cast<std::uint32_t>(format.Channels);
    FSampleCount = format.Samples;
    FFrameSpacing = std::max<std::int64_t>(1, format.FrameLength);
    FSize = format.Samples < 0 ? -1 : format.Samples * (format.Bits / 8) * format.Channels;
    // The header counts the samples.
    FSizeExact = format.Samples > 0;
    FFileValid = true;
    return file;
}

void TModuleFileIn::Refill(TFile& file, std::uint32_t request) {
    WindowStart = 0;
    WindowEnd = 0;
    if (file.PendingFailure) std::rethrow_exception(std::exchange(file.PendingFailure, nullptr));
    const std::uint32_t frameBytes = FChannels * (FBitsPerSample / 8);
    if (file.Exhausted || frameBytes == 0) return;
    // A request for part of a frame decodes the whole frame.
    const std::uint64_t wanted = Delivery.WindowBytes > 0 ? Delivery.WindowBytes / frameBytes
                                                          : (std::uint64_t{request} + frameBytes - 1) / frameBytes;
    const auto frames = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, wanted));
    std::uint8_t* buffer = Window.Reserve(std::size_t{frames} * frameBytes);
    const std::int64_t got = file.Decoder->Read(buffer, frames, file.PendingFailure);
    WindowEnd = static_cast<std::uint32_t>(got) * frameBytes;
    // A damaged file must not pass for a shorter one.
    if (file.PendingFailure && got == 0) std::rethrow_exception(std::exchange(file.PendingFailure, nullptr));
    if (got < frames && !file.PendingFailure) file.Exhausted = true;
}

void TModuleFileIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (!FActive) throw EAuException(Delivery.InactiveMessage);
    if (Delivery.WholeFrames) Bytes -= Bytes % FFrameBytes;
    if (Bytes == 0) return;
    const std::int64_t size = FSize;
    if (size >= 0 && size - FPosition < Bytes) Bytes = static_cast<std::uint32_t>(std::max<std::int64_t>(0, size - FPosition));
    if (Bytes == 0) return;
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) {
        Bytes = 0;
        Buffer = nullptr;
        return;
    }
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) Refill(*file, Bytes);
    Buffer = Window.Take(WindowStart, WindowEnd, Bytes);
}

bool TModuleFileIn::SeekToSample(std::int64_t& SampleNo) {
    // Frames decoded before the seek would otherwise come first.
    WindowStart = 0;
    WindowEnd = 0;
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) return false;
    file->PendingFailure = nullptr;
    file->Exhausted = false;
    return file->Decoder->Seek(SampleNo);
}

}  // namespace corvanel
