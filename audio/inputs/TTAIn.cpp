#include "audio/inputs/TTAIn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "audio/core/AuException.h"
#include "audio/inputs/ModulePath.h"
#include "audio/inputs/PcmPacking.h"

namespace corvanel {
namespace {

using enum tta::TTTAEntries::TSlot;

constexpr std::size_t kErrorTextBytes = 256;

// The entry point of a slot, after the checks every decoder call makes first.
template <typename Fn>
Fn* Api(std::size_t slot, const char* label) {
    TLibraryBinding& library = TTALibrary();
    if (!library.Loaded())
        throw ETTAException(std::string("TrueAudio library \"") + TTAModuleName + "\" not loaded!");
    void* entry = library.Slot(slot);
    if (entry == nullptr)
        throw ETTAException(std::string("Function \"") + label + "\" not found in TrueAudio library!");
    return reinterpret_cast<Fn*>(entry);
}

// failureText holds one %s, the module's own reason.
[[noreturn]] void CallFailed(const char* failureText, const char* reason) {
    std::string text = failureText;
    text.replace(text.find("%s"), 2, reason);
    throw ETTAException(text);
}

std::string TemporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return (folder != nullptr && *folder != '\0') ? folder : "/tmp";
}

// An unnamed file in the temporary folder: nothing is left behind, whatever
// happens to the program.
int CreateTemporaryFile() {
    const std::string folder = TemporaryFolder();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/pcmXXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// Copies the whole stream into the file through a writable mapping of it.
void CopyThroughMapping(TStream& stream, int fd) {
    const std::int64_t size = stream.Size();
    if (size <= 0) return;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw EAuException("Unable to map temporary file to memory!");
    void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) throw EAuException("Unable to map temporary file to memory!");
    stream.Seek(0, TSeekOrigin::soBeginning);
    stream.ReadFully(view, size);
    ::munmap(view, static_cast<std::size_t>(size));
}

}  // namespace

TLibraryBinding& TTALibrary() {
    static TLibraryBinding library(ModuleFilePath(TTAModuleName), tta::TTTAEntries::Names);
    return library;
}

void PackTTAValue(std::int32_t value, unsigned width, std::uint8_t* out) {
    if (width >= 1 && width <= 3) {
        pcm::PackInt(value, width, out);
        return;
    }
    if (width != 4) return;
    const float x = std::bit_cast<float>(value);
    std::int32_t v;
    if (!(x >= -1.0f)) {  // below -1.0, or not a number
        v = -2147483647 - 1;
    } else if (x >= 1.0f) {
        v = 2147483647;
    } else {
        v = static_cast<std::int32_t>(std::floor(static_cast<double>(x) * 2147483648.0));
    }
    pcm::PackInt(v, 4, out);
}

void PackTTAValues(const std::int32_t* values, std::size_t count, unsigned width, std::uint8_t* out) {
    if (width >= 1 && width <= 3) {
        pcm::PackInterleaved(values, count, width, out);
        return;
    }
    for (std::size_t i = 0; i < count; ++i, out += width) PackTTAValue(values[i], width, out);
}

// ---- TTTADecoder --------------------------------------------------------------

TTTADecoder::TTTADecoder(int handle) : Handle(handle) {
    if (handle < 0) throw ETTAException("AHandle is zero!");
    auto* create = Api<TTtaCreateFn>(slotCreate, "TTADecoder::TTADecoder");
    char error[kErrorTextBytes] = {};
    if (create(Handle, &Object, error, sizeof error) != 0) {
        Object = nullptr;
        CallFailed("Unable to open TrueAudio-file! Error: \"%s\"", error);
    }
}

TTTADecoder::~TTTADecoder() {
    try {
        if (Object != nullptr) Api<TTtaDestroyFn>(slotDestroy, "TTADecoder::~TTADecoder")(Object);
    } catch (...) {
    }
}

std::int32_t TTTADecoder::GetValue(std::size_t slot, const char* label, const char* failureText) {
    auto* get = Api<TTtaGetValueFn>(slot, label);
    std::int32_t value = 0;
    char error[kErrorTextBytes] = {};
    if (get(Object, &value, error, sizeof error) != 0) CallFailed(failureText, error);
    return value;
}

std::int32_t TTTADecoder::GetNumChannels() {
    return GetValue(slotGetNumChannels, "TTADecoder::GetNumChannels",
                    "Unable to get number of channels from TrueAudio-file! Error: \"%s\"");
}

std::int32_t TTTADecoder::GetBitsPerSample() {
    return GetValue(slotGetBitsPerSample, "TTADecoder::GetBitsPerSample",
                    "Unable to get bits per sample from TrueAudio-file! Error: \"%s\"");
}

std::int32_t TTTADecoder::GetSampleRate() {
    return GetValue(slotGetSampleRate, "TTADecoder::GetSampleRate",
                    "Unable to get sample rate from TrueAudio-file! Error: \"%s\"");
}

std::int32_t TTTADecoder::GetDataLength() {
    return GetValue(slotGetDataLength, "TTADecoder::GetDataLength",
                    "Unable to get data length from TrueAudio-file! Error: \"%s\"");
}

std::int32_t TTTADecoder::GetBlock(const std::uint8_t*& pcm) {
    auto* get = Api<TTtaGetBlockFn>(slotGetBlock, "TTADecoder_GetBlock");
    std::int32_t frames = 0;
    char error[kErrorTextBytes] = {};
    const int r = get(Object, &pcm, &frames, error, sizeof error);
    if (r == kTtaDamaged) {
        auto* start = Api<TTtaGetFrameStartFn>(slotGetFrameStart, "TTADecoder_GetFrameStart");
        std::int64_t sample = 0;
        if (start(Object, &sample, error, sizeof error) == 0) throw ETTADamage(DamagedMessage(sample), sample);
    }
    if (r != 0) CallFailed("Unable to get data block from TrueAudio-file! Error: \"%s\"", error);
    return frames;
}

void TTTADecoder::Seek(std::int64_t sample) {
    auto* seek = Api<TTtaSeekFn>(slotSeek, "TTADecoder_Seek");
    char error[kErrorTextBytes] = {};
    if (seek(Object, sample, error, sizeof error) != 0)
        CallFailed("Unable to seek in TrueAudio-file! Error: \"%s\"", error);
}

// ---- TTTAIn -------------------------------------------------------------------

TTTAIn::TTTAIn() {
    if (!TTALibrary().Loaded()) throw EAuException(std::string(TTAModuleName) + " library could not be loaded.");
    FSeekable = true;
}

struct TTTAIn::TFile final : TAuFileIn::TOpenFile {
    // Owns the descriptor the decoder reads; released after the decoder.
    std::unique_ptr<THandleStream> Source;
    std::unique_ptr<TTTADecoder> Decoder;
    // Bytes of a run stopped early must not open the next one.
    TCarryOverBuffer Buffer;
    // A block that failed while decoded bytes were still in hand: those are
    // delivered first, the failure comes with the next request.
    std::exception_ptr PendingFailure;
};

std::unique_ptr<TAuFileIn::TOpenFile> TTTAIn::OpenFile() {
    FFileValid = false;

    auto file = std::make_unique<TFile>();
    if (StreamAttached) {
        const int fd = CreateTemporaryFile();
        if (fd < 0) throw EAuException("Unable to create temporary file!");
        file->Source = std::make_unique<THandleStream>(fd);
        CopyThroughMapping(*Stream, fd);
    } else {
        if (WideFileName().empty()) throw EAuException("File name is not defined!");
        const int fd = ::open(FileName().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw EAuException("Unable to open file for input!");
        file->Source = std::make_unique<THandleStream>(fd);
        // Others may read the file meanwhile, but not hold it alone.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) throw EAuException("Unable to open file for input!");
    }
    const int handle = file->Source->Handle();
    // Decoding reads the file from start to end: a file not in the page
    // cache must come in with the kernel's read-ahead, not one synchronous
    // disk read per request of the demuxer.
    ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    ::lseek(handle, 0, SEEK_SET);

    file->Decoder = std::make_unique<TTTADecoder>(handle);
    TTTADecoder& decoder = *file->Decoder;
    FPosition = 0;
    FFileValid = true;
    const std::int32_t bits = decoder.GetBitsPerSample();
    const std::int32_t rate = decoder.GetSampleRate();
    const std::int32_t channels = decoder.GetNumChannels();
    const std::int32_t length = decoder.GetDataLength();
    FBitsPerSample = static_cast<std::uint32_t>(bits);
    FSampleRate = static_cast<std::uint32_t>(rate);
    FChannels = static_cast<std::uint32_t>(channels);
    FSampleCount = length;
    FFrameSpacing = std::max<std::int64_t>(1, TtaFrameLength(static_cast<std::uint32_t>(rate)));
    FSize = length < 0 ? -1 : static_cast<std::int64_t>(length) * ((FBitsPerSample + 7) / 8) * FChannels;
    // The header counts the samples.
    FSizeExact = length > 0;
    return file;
}

void TTTAIn::ReadBlock(const std::uint8_t*& Out, std::uint32_t& Bytes) {
    if (!FActive) throw EAuException("File for input is not opened!");
    if (Bytes == 0) return;
    const std::int64_t size = FSize;
    if (size >= 0 && size - FPosition < Bytes) Bytes = static_cast<std::uint32_t>(std::max<std::int64_t>(0, size - FPosition));
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) {
        Bytes = 0;
        Out = nullptr;
        return;
    }
    std::exception_ptr& pendingFailure = file->PendingFailure;
    if (pendingFailure) std::rethrow_exception(std::exchange(pendingFailure, nullptr));
    const unsigned width = (FBitsPerSample + 7) / 8;
    const std::size_t frameBytes = static_cast<std::size_t>(width) * FChannels;
    TTTADecoder& decoder = *file->Decoder;
    Out = file->Buffer.Fill(Bytes, [&](TCarryOverBuffer& buffer) {
        const std::uint8_t* pcm = nullptr;
        std::int32_t frames = 0;
        try {
            frames = decoder.GetBlock(pcm);
        } catch (const ETTAException&) {
            pendingFailure = std::current_exception();
            return false;
        }
        if (frames <= 0) return false;
        const std::size_t bytes = static_cast<std::size_t>(frames) * frameBytes;
        std::memcpy(buffer.Append(bytes), pcm, bytes);
        return true;
    });
    if (pendingFailure && Bytes == 0) std::rethrow_exception(std::exchange(pendingFailure, nullptr));
}

bool TTTAIn::SeekToSample(std::int64_t& SampleNo) {
    TFile* file = OpenedFile<TFile>();
    if (file == nullptr) return false;
    // Bytes carried from before the seek would otherwise come first.
    file->Buffer.Clear();
    file->PendingFailure = nullptr;
    try {
        file->Decoder->Seek(SampleNo);
    } catch (const ETTAException&) {
        return false;
    }
    return true;
}

}  // namespace corvanel
