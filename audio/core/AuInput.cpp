/*
 * Drives an input's run from start to end: it opens the source, hands out PCM blocks trimmed to
 * the run's size, loops, checks a stored digest and notes concealed damage. BeginRead calls
 * StartInput, which for a file opens it, works out the frame size and narrows the run to its
 * sample range. ReadData then pulls blocks through ReadRange, which advances FPosition and sets
 * FEnded, and EndRead closes the file and clears the range. Both mutexes are recursive because
 * these paths nest: a loop restart can call EndRead and BeginRead from inside ReadData.
 */
#include "audio/core/AuInput.h"

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/Rounding.h"
#include "audio/core/TextCodec.h"

namespace corvanel {

// ---- TAuInput ---------------------------------------------------------------

void TAuInput::NoteConcealed(std::int64_t sample) {
    // The range is half-open: a run of 50 samples from 100 notes 100 to 149 and ignores 150.
    if (sample < FConcealFrom || sample >= FConcealTo) return;
    if (FStrictDamage) throw EAuException::Damaged(sample);
    if (FConcealedFrames == 0) {
        FConcealedRate = SampleRate();
        FFirstConcealed = sample;
    }
    ++FConcealedFrames;
}

// Does not raise when StartInput fails, so the caller must look at StartError. A file input that
// failed after setting FActive keeps it set, so EndRead or AbortInput must still follow, or the
// next start is refused as busy.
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
    // Raised only once the failure is stored, because OpenInputFile takes FActive together with
    // FEnded as the sign to throw StartError again.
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

// Calls the virtual ReadData, so trimming, looping and the digest check apply here too. The
// destination must have room for count bytes.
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
    // Cleared here as well, because FinishInput may have thrown before it got to do so.
    FActive = false;
}

void TAuInput::AddConcealed(const TConcealment& part) {
    if (part.Frames <= 0) return;
    // The earliest position wins and brings its rate along: 2 frames first noted at 900 plus a
    // part with 3 from 400 give 5 frames from 400.
    if (FConcealedFrames == 0 || part.FirstSample < FFirstConcealed) {
        FFirstConcealed = part.FirstSample;
        FConcealedRate = part.SampleRate;
    }
    FConcealedFrames += part.Frames;
}

// ---- TAuStreamedInput -------------------------------------------------------

void TAuStreamedInput::StartDigestCheck() {
    RunDigest.reset();
    // StartInput must settle the range before this test. An end sample beyond the source has
    // become -1 by then, so such a run still counts as whole.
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
        RunDigest.reset();
        if (!check.Matches()) throw EAuException(kDigestMismatchMessage);
    }
}

void TAuStreamedInput::ReadRange(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    const std::uint32_t wanted = Bytes;

    // Counts a delivered block against Size; returns the possibly cut count.
    auto account = [this, wanted](std::uint32_t bytes) {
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
        // With a size of 1000 and 900 delivered, a block of 200 is cut to 100 and ends the run. A
        // size of 0 or less cuts nothing, and the run goes on until ReadBlock returns 0 bytes.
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
    // Looping can be switched on after a check has begun, and a second pass must not be added to
    // the first one's digest.
    RunDigest.reset();
    if (FSeekable) {
        SeekToSample(FStartSample);
    } else {
        // The run has to be closed first, since a file input refuses to start while FActive is
        // set.
        EndRead();
        BeginRead();
    }
    FPosition = 0;
    Bytes = wanted;
    ReadBlock(Buffer, Bytes);
    Bytes = account(Bytes);
}

bool TAuStreamedInput::Seek(std::int64_t SampleNo) {
    if (!FSeekable) return false;
    if (FSampleCount != 0 && SampleNo > FSampleCount) return false;
    std::lock_guard lock(DataLock);
    if (!FActive) {
        // While idle this only prepares the next run, and it drops the end sample, so a range's
        // end must be set after the seek.
        FStartSample = SampleNo;
        FPosition = SampleNo * FFrameBytes;
        FEndSample = -1;
        return true;
    }
    bool result = false;
    RunDigest.reset();
    try {
        result = SeekToSample(SampleNo);
        // SeekToSample may have changed SampleNo: asking for 1000 and landing on 960 with 4-byte
        // frames gives position 3840.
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

std::uint32_t TAuFileIn::BitsPerSample() {
    OpenInputFile();
    return FBitsPerSample;
}

std::uint32_t TAuFileIn::Channels() {
    OpenInputFile();
    return FChannels;
}

std::uint32_t TAuFileIn::SampleRate() {
    OpenInputFile();
    return FSampleRate;
}

std::int64_t TAuFileIn::TotalSamples() {
    OpenInputFile();
    const std::int64_t frameBytes = static_cast<std::int64_t>(FBitsPerSample / 8) * FChannels;
    // During a run over a range FSize is already narrowed, so this gives the range's length, not
    // the file's.
    FSampleCount = (FSize > 0 && frameBytes > 0) ? FSize / frameBytes : -1;
    return FSampleCount;
}

std::int64_t TAuFileIn::FrameSpacing() {
    try {
        OpenInputFile();
    } catch (const std::exception&) {
        return 1;
    }
    return FFileValid ? std::max<std::int64_t>(FFrameSpacing, 1) : 1;
}

std::int32_t TAuFileIn::TotalTime() {
    OpenInputFile();
    if (FSampleRate == 0 || FChannels == 0 || FBitsPerSample / 8 == 0) return 0;
    const std::int64_t bytesPerSecond = static_cast<std::int64_t>(FSampleRate) * FChannels * (FBitsPerSample / 8);
    const std::int64_t size = FSize;
    const std::int64_t seconds =
        size >= 0 ? DivRoundHalfEven(size, bytesPerSecond) : -DivRoundHalfEven(-size, bytesPerSecond);
    return static_cast<std::int32_t>(seconds);
}

void TAuFileIn::StartInput() {
    if (FActive) throw EAuException("The component is Busy");
    if (!StreamAttached && FWideFileName.empty()) throw EAuException("The file name is not assigned");
    // Must be set before the Seek below, which on an idle input would just store the start and
    // clear the end sample.
    FActive = true;
    FPosition = 0;
    RestartPending = false;
    OpenInputFile();
    FFrameBytes = static_cast<std::uint16_t>((FBitsPerSample / 8) * FChannels);
    if (FFrameBytes == 0 || FSampleRate == 0) throw EAuException("Not a valid audio file");
    FSampleCount = FSize / FFrameBytes;
    FConcealFrom = FStartSample;
    FConcealTo = INT64_MAX;
    if (FStartSample > 0) {
        Seek(FStartSample);
        // Seek left the position counted from the file's start, but the run compares it with its
        // own size, so it counts from 0.
        FPosition = 0;
    }
    if (FStartSample > 0 || FEndSample != -1) {
        if (FEndSample > FSampleCount) FEndSample = -1;
        // EndSample names the last sample of the range; without one the
        // range runs to the source's last sample, SampleCount - 1.
        const std::int64_t last = FEndSample == -1 ? FSampleCount - 1 : FEndSample;
        // Both ends are included: samples 100 to 299 make 200, which at 4 bytes a frame is a size
        // of 800, and concealment counts up to but not including 300.
        FSampleCount = std::max<std::int64_t>(last - FStartSample + 1, 0);
        FSize = FSampleCount * FFrameBytes;
        FConcealTo = FStartSample + FSampleCount;
    }
    StartDigestCheck();
    WindowStart = 1;
    WindowEnd = 0;
}

void TAuFileIn::FinishInput() {
    CloseInputFile();
    // A range holds for one run only and must be set again before the next.
    FStartSample = 0;
    FEndSample = -1;
    FActive = false;
}

void TAuFileIn::AbortInput() {
    TAuStreamedInput::AbortInput();
    // EndRead closed the file unless it failed first; either way nothing of
    // this run stays open.
    CloseInputFile();
}

void TAuFileIn::AttachStream(TStream* stream) {
    // Must come before the switch, because releasing depends on StreamAttached: afterwards it
    // would rewind the new stream and keep the owned one open.
    CloseInputFile();
    TAuStreamedInput::AttachStream(stream);
}

void TAuFileIn::SetFileName(const std::string& name) {
    CloseInputFile();
    // The exact length was a statement about the previous file.
    FSizeExact = false;
    FFileName = name;
    FWideFileName = Utf8ToUtf16(name);
}

TAuFileIn::~TAuFileIn() {
    CloseInputFile();
}

void TAuFileIn::OpenInputFile() {
    std::lock_guard lock(OpenLock);
    // FOpenCount is only ever 0 or 1, so one close undoes however many calls came here.
    if (FOpenCount != 0) return;
    // A run that could not open the file answers with that failure until it
    // ends: a second open could fail otherwise (a descriptor freed meanwhile)
    // or not at all, and the report would no longer be the run's own.
    if (FActive && FEnded) {
        if (const EAuException* failure = StartError()) throw *failure;
    }
    try {
        FOpenFile = OpenFile();
    } catch (...) {
        // Released by hand because the count is still 0, and CloseInputFile would return without
        // doing anything.
        FOpenFile.reset();
        ReleaseFileStream();
        FFileValid = false;
        throw;
    }
    if (FOpenFile == nullptr) {
        ReleaseFileStream();
        return;
    }
    FOpenCount = 1;
}

void TAuFileIn::CloseInputFile() {
    std::lock_guard lock(OpenLock);
    if (FOpenCount <= 0) return;
    FOpenCount = 0;
    FOpenFile.reset();
    ReleaseFileStream();
}

void TAuFileIn::ReopenInputFile() {
    std::lock_guard lock(OpenLock);
    if (FOpenCount <= 0) return;
    // The lock is held across both calls, so no other thread can open or close the file in
    // between. An input that is closed stays closed.
    CloseInputFile();
    OpenInputFile();
}

void TAuFileIn::OpenFileStream(std::uint16_t mode) {
    if (StreamAttached) return;
    if (FWideFileName.empty()) throw EAuException("File name is not assigned");
    // OwnStream holds the stream and Stream only borrows it. A failure to open passes through
    // OpenInputFile, which cleans up.
    OwnStream = std::make_unique<TAuFileStream>(FFileName, mode);
    Stream = OwnStream.get();
}

void TAuFileIn::ReleaseFileStream() noexcept {
    // An attached stream belongs to the caller, so it is rewound and never destroyed. A failed
    // rewind is swallowed because an exception leaving a noexcept function would end the program.
    if (StreamAttached) {
        // The next open reads an attached stream from its start again.
        try {
            if (Stream != nullptr) Stream->Seek(0, TSeekOrigin::soBeginning);
        } catch (...) {
        }
        return;
    }
    Stream = nullptr;
    OwnStream.reset();
}

}  // namespace corvanel
