/*
 * Runs the reading of PCM audio from a source, from the opening of a file or attached stream to
 * blocks handed to the caller. BeginRead calls StartInput, which opens the reader and settles the
 * sample range; ReadData then passes through ReadRange to ReadBlock, which counts bytes against
 * the size, restarts loops and spots an early end; EndRead calls FinishInput, which closes the
 * reader. DataLock orders the calls of a run and OpenLock guards the reader and its open error.
 * Both are taken again by methods called while they are held, so both must stay recursive.
 */
#include "audio/core/AuInput.h"

#include "audio/core/AuException.h"
#include "audio/core/Rounding.h"
#include "audio/core/TextCodec.h"

namespace corvanel {

// ---- TAuInput ---------------------------------------------------------------

void TAuInput::NoteConcealed(std::int64_t sample) {
    // The window is half open: with 100 and 200 as its bounds, sample 100 counts and sample 200
    // does not. Damage outside it neither counts nor raises in strict mode.
    if (sample < FConcealFrom || sample >= FConcealTo) return;
    if (FStrictDamage) throw EAuException::Damaged(sample);
    if (FConcealedFrames == 0) {
        FConcealedRate = SampleRate();
        FFirstConcealed = sample;
    }
    ++FConcealedFrames;
}

// A failed start is kept in FStartError instead of raised. FEnded is then set, so that ReadRange
// hands out nothing rather than asking a reader that may not be there.
void TAuInput::BeginRead() {
    std::lock_guard lock(DataLock);
    FEnded = false;
    FStartError.reset();
    FConcealedFrames = 0;
    FFirstConcealed = -1;
    try {
        StartInput();
    } catch (const EAuException& e) {
        FStartError = e;
    } catch (const std::exception& e) {
        FStartError.emplace(e.what());
    } catch (...) {
        FStartError.emplace("Unknown failure");
    }
    if (FStartError) FEnded = true;
}

void TAuInput::EndRead() {
    std::lock_guard lock(DataLock);
    FinishInput();
}

void TAuInput::ReadData(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    std::lock_guard lock(DataLock);
    ReadBlock(Buffer, Bytes);
}

// Makes one read, so the result may be less than `count` before the end; the destination needs
// room for `count` bytes.
std::uint32_t TAuInput::CopyData(void* destination, std::uint32_t count) {
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = count;
    ReadData(buffer, bytes);
    if (buffer == nullptr || bytes == 0) return 0;
    std::copy(buffer, buffer + bytes, static_cast<std::uint8_t*>(destination));
    return bytes;
}

void TAuInput::AbortInput() {
    try {
        EndRead();
    } catch (...) {
    }
    // FinishInput may have raised before it cleared the flag, and a set flag would make the next
    // start fail as busy.
    FActive = false;
}

// Parts may arrive in any order: the earliest one gives the first sample and the rate, while the
// frame counts add up.
void TAuInput::AddConcealed(const TConcealment& part) {
    if (part.Frames <= 0) return;
    if (FConcealedFrames == 0 || part.FirstSample < FFirstConcealed) {
        FFirstConcealed = part.FirstSample;
        FConcealedRate = part.SampleRate;
    }
    FConcealedFrames += part.Frames;
}

// ---- TAuStreamedInput -------------------------------------------------------

void TAuStreamedInput::StartDigestCheck() {
    RunDigest.reset();
    // The stored digest is compared with a whole, single pass, so a range or a loop could not
    // match it.
    if (!FCheckMD5Signature || FStartSample != 0 || FEndSample != -1 || FLoop) return;
    if (const std::optional<TPcmDigest> digest = StoredDigest()) RunDigest.emplace(*digest);
}

void TAuStreamedInput::ReadData(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    std::lock_guard lock(DataLock);
    ReadRange(Buffer, Bytes);
    if (!RunDigest) return;
    if (Bytes > 0 && Buffer != nullptr) {
        RunDigest->Update(Buffer, Bytes);
    } else if (FEnded) {
        // The whole source has been delivered: the last call of the run.
        TPcmDigestCheck check = std::move(*RunDigest);
        // Dropped before the comparison can raise, so that a further read after the end does not
        // check again.
        RunDigest.reset();
        if (!check.Matches()) throw EAuException(kDigestMismatchMessage);
    }
}

void TAuStreamedInput::ReadRange(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    const std::uint32_t wanted = Bytes;

    // Counts a delivered block against Size; returns the possibly cut count.
    auto account = [this, wanted](std::uint32_t bytes) {
        // Position and size are in bytes. With a size of 1000 and a position of 900, a block of
        // 200 is cut to 100, the position becomes 1000 and the run is marked ended.
        const std::int64_t size = FSize;
        if (bytes == 0) {
            FEnded = true;
            // A source whose header states its length and that ends before
            // it is cut or damaged: what came so far is not the whole file.
            // (A request smaller than one frame gets nothing from decoders
            // that hand out whole frames only, which is no end.)
            if (FSizeExact && size > 0 && FPosition < size && FFrameBytes != 0 && wanted >= FFrameBytes)
                throw EAuException::EndsEarly(FPosition / FFrameBytes, size / FFrameBytes);
            return bytes;
        }
        std::int64_t position = FPosition + bytes;
        if (size > 0 && position >= size) {
            FEnded = true;
            if (position > size) {
                bytes -= static_cast<std::uint32_t>(position - size);
                position = size;
            }
        }
        FPosition = position;
        return bytes;
    };

    // The previous call delivered the last block of a pass, so this one goes straight to the
    // restart below.
    if (RestartPending) {
        RestartPending = false;
    } else {
        if (FEnded) {
            Buffer = nullptr;
            Bytes = 0;
            return;
        }
        ReadBlock(Buffer, Bytes);
        Bytes = account(Bytes);
        if (!FEnded || !FLoop) return;
        // The last block of a pass is delivered before the loop restarts.
        if (Bytes > 0) {
            FEnded = false;
            RestartPending = true;
            return;
        }
    }

    FEnded = false;
    RunDigest.reset();
    if (FSeekable) {
        SeekToSample(FStartSample);
    } else {
        // Without seeking, the only way back to the start is to close the source and open it
        // again.
        EndRead();
        BeginRead();
    }
    FPosition = 0;
    // The failed or finished read above may have changed Bytes, so the caller's request is put
    // back before reading again.
    Bytes = wanted;
    ReadBlock(Buffer, Bytes);
    Bytes = account(Bytes);
}

bool TAuStreamedInput::Seek(std::int64_t SampleNo) {
    if (!FSeekable) return false;
    // A sample count of 0 sets no upper limit here. A place equal to the count passes, being the
    // end itself.
    if (FSampleCount != 0 && SampleNo > FSampleCount) return false;
    std::lock_guard lock(DataLock);
    // While idle this only sets where the next run starts, and it clears the range's end; an end
    // must therefore be set after seeking.
    if (!FActive) {
        FStartSample = SampleNo;
        FPosition = SampleNo * FFrameBytes;
        FEndSample = -1;
        return true;
    }
    bool result = false;
    // After a jump the blocks no longer form one unbroken pass, so the digest check is given up.
    RunDigest.reset();
    try {
        result = SeekToSample(SampleNo);
        // SeekToSample takes the number by reference and may change it, so the position is worked
        // out after the call.
        FPosition = SampleNo * FFrameBytes;
    } catch (...) {
    }
    return result;
}

void TAuStreamedInput::AttachStream(TStream* stream) {
    Stream = stream;
    StreamAttached = stream != nullptr;
}

// ---- TAuFileIn --------------------------------------------------------------

TAuFormat TAuFileIn::KnownFormat() {
    // Opening happens when the name or stream is set, where failures are swallowed; this is where
    // the kept failure reaches the caller.
    std::lock_guard lock(OpenLock);
    if (FOpenError) throw *FOpenError;
    if (!FFormatKnown && !StreamAttached && FWideFileName.empty())
        throw EAuException("File name is not assigned");
    return FFormat;
}

std::int64_t TAuFileIn::TotalSamples() {
    const std::int64_t frameBytes = KnownFormat().FrameBytes();
    // An unknown or empty size gives -1. A partial last frame is not counted: 1003 bytes in frames
    // of 4 give 250.
    FSampleCount = (FSize > 0 && frameBytes > 0) ? FSize / frameBytes : -1;
    return FSampleCount;
}

std::int64_t TAuFileIn::FrameSpacing() const {
    return FFormatKnown ? std::max<std::int64_t>(FFormat.FrameSpacing, 1) : 1;
}

bool TAuFileIn::IsOpen() const {
    return FReader != nullptr;
}

std::int32_t TAuFileIn::TotalTime() {
    const TAuFormat format = KnownFormat();
    const std::int64_t bytesPerSecond = static_cast<std::int64_t>(format.SampleRate) * format.FrameBytes();
    if (bytesPerSecond == 0) return 0;
    const std::int64_t size = FSize;
    const std::int64_t seconds =
        size >= 0 ? DivRoundHalfEven(size, bytesPerSecond) : -DivRoundHalfEven(-size, bytesPerSecond);
    return static_cast<std::int32_t>(seconds);
}

void TAuFileIn::StartInput() {
    if (FActive) throw EAuException("The component is Busy");
    if (!StreamAttached && FWideFileName.empty()) throw EAuException("The file name is not assigned");
    // Set before anything that can fail below, so a run whose start failed must still be ended or
    // aborted before another can begin.
    FActive = true;
    FPosition = 0;
    RestartPending = false;
    {
        std::lock_guard lock(OpenLock);
        // The first run can use the reader opened along with the name; later ones open anew, since
        // FinishInput closed it.
        if (FReader == nullptr) Open();
    }
    FFrameBytes = static_cast<std::uint16_t>(FFormat.FrameBytes());
    if (FFrameBytes == 0 || FFormat.SampleRate == 0) throw EAuException("Not a valid audio file");
    FSampleCount = FSize / FFrameBytes;
    FConcealFrom = FStartSample;
    FConcealTo = INT64_MAX;
    if (FStartSample > 0) {
        Seek(FStartSample);
        // Seek left the place counted from the source's start, but a run counts its position from
        // the start of its range.
        FPosition = 0;
    }
    if (FStartSample > 0 || FEndSample != -1) {
        if (FEndSample > FSampleCount) FEndSample = -1;
        // EndSample names the last sample of the range; without one the
        // range runs to the source's last sample, SampleCount - 1.
        const std::int64_t last = FEndSample == -1 ? FSampleCount - 1 : FEndSample;
        // Both ends are included: samples 100 to 199 make 100 samples, or 400 bytes in frames of
        // 4, and concealment counts from 100 up to but not including 200. A start past the end
        // gives an empty range.
        FSampleCount = std::max<std::int64_t>(last - FStartSample + 1, 0);
        FSize = FSampleCount * FFrameBytes;
        FConcealTo = FStartSample + FSampleCount;
    }
    // Comes after the range is settled, because an end beyond the source was reset to -1 above and
    // such a run from sample 0 can still be checked.
    StartDigestCheck();
    WindowStart = 1;
    WindowEnd = 0;
}

// A range holds for one run only. Close also puts back the size that the range had shrunk.
void TAuFileIn::FinishInput() {
    Close();
    FStartSample = 0;
    FEndSample = -1;
    FActive = false;
}

void TAuFileIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    if (!FActive || FReader == nullptr) {
        if (FInactiveMessage != nullptr) throw EAuException(FInactiveMessage);
        Buffer = nullptr;
        Bytes = 0;
        return;
    }
    FReader->ReadBlock(Buffer, Bytes);
}

bool TAuFileIn::SeekToSample(std::int64_t& SampleNo) {
    return FReader != nullptr && FReader->SeekToSample(SampleNo);
}

void TAuFileIn::AbortInput() {
    TAuStreamedInput::AbortInput();
    // EndRead closed the reader unless it failed first; either way nothing
    // of this run stays open.
    Close();
}

void TAuFileIn::AttachStream(TStream* stream) {
    std::lock_guard lock(OpenLock);
    // The reader may still be using the old stream, so it goes before the stream is exchanged.
    Close();
    TAuStreamedInput::AttachStream(stream);
    FFormatKnown = false;
    FOpenError.reset();
    OpenKeepingFailure();
}

void TAuFileIn::SetFileName(const std::string& name) {
    std::lock_guard lock(OpenLock);
    Close();
    FFileName = name;
    FWideFileName = Utf8ToUtf16(name);
    FFormatKnown = false;
    FFormat = {};
    FSizeExact = false;
    FOpenError.reset();
    OpenKeepingFailure();
}

void TAuFileIn::ReopenReader() {
    std::lock_guard lock(OpenLock);
    // Where no open has succeeded or failed yet there is nothing to repeat.
    if (!FFormatKnown && !FOpenError) return;
    Close();
    FOpenError.reset();
    OpenKeepingFailure();
}

TAuFileIn::~TAuFileIn() {
    Close();
}

// Callers sharing the object hold OpenLock. A failure is both stored for KnownFormat and raised
// for StartInput, and FReader stays empty; the format fields change only after a reader was made.
void TAuFileIn::Open() {
    if (!StreamAttached && FWideFileName.empty()) return;
    try {
        FReader = OpenReader({StreamAttached ? Stream : nullptr, FFileName});
    } catch (const EAuException& e) {
        FOpenError = e;
        throw;
    } catch (const std::exception& e) {
        FOpenError.emplace(e.what());
        throw *FOpenError;
    } catch (...) {
        FOpenError.emplace("Unknown failure");
        throw *FOpenError;
    }
    FOpenError.reset();
    FFormat = FReader->Format();
    FFormatKnown = true;
    FSize = FFormat.Size;
    FSizeExact = FFormat.SizeExact;
    FSeekable = FFormat.Seekable;
}

void TAuFileIn::OpenKeepingFailure() noexcept {
    try {
        Open();
    } catch (...) {
    }
}

void TAuFileIn::Close() noexcept {
    std::lock_guard lock(OpenLock);
    FReader.reset();
    // A run's range shrank Size; the source's own length answers again.
    if (FFormatKnown) FSize = FFormat.Size;
}

}  // namespace corvanel
