#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/core/AuException.h"
#include "audio/core/PcmDigest.h"
#include "audio/core/Stream.h"

namespace corvanel {

class TPositionedPcmSource;

// A source that states its length and ends before it fails with
// EAuException::EndsEarly; one whose decoder or container reports damage (a
// lost sync, a checksum that does not match, a hole in the stream) with
// EAuException::Damaged, at the sample counted from the file's start where
// the damaged part begins.

// Damage a lossy decoder concealed and went on past (an MP3 resync, a WMA or
// Musepack frame it could not decode): how many frames, and the first
// sample, from the file's start, near which it lay (-1 while none).
struct TConcealment {
    std::int64_t Frames = 0;
    std::int64_t FirstSample = -1;
    std::uint32_t SampleRate = 0;
};

// The source side of the pipeline. An output opens a run with BeginRead,
// reads the format, pulls PCM with ReadData (or CopyData) until it returns
// nothing, and closes the run with EndRead. PCM is interleaved little-endian
// frames, the layout of a WAVE data chunk (8-bit samples unsigned).
class TAuInput {
public:
    TAuInput() = default;
    TAuInput(const TAuInput&) = delete;
    TAuInput& operator=(const TAuInput&) = delete;
    virtual ~TAuInput() = default;

    virtual std::uint32_t BitsPerSample() = 0;
    virtual std::uint32_t Channels() = 0;
    virtual std::uint32_t SampleRate() = 0;
    virtual std::int32_t TotalTime() { return 0; }
    virtual std::int64_t TotalSamples() { return 0; }

    // Bytes the source delivers (-1 unknown) and bytes delivered in this run;
    // both may be read from any thread without a lock.
    std::int64_t Size() const { return FSize.load(std::memory_order_relaxed); }
    std::int64_t Position() const { return FPosition.load(std::memory_order_relaxed); }
    // True when Size is the source's own statement of its length (a sample
    // count in its header), false when it is an estimate or unknown. A run
    // that runs dry short of an exact Size has lost data and fails.
    bool SizeExact() const { return FSizeExact.load(std::memory_order_relaxed); }
    std::uint16_t FrameBytes() const { return FFrameBytes; }
    bool Active() const { return FActive; }
    bool Ended() const { return FEnded; }
    // Why the last BeginRead could not start the run, message and system
    // reason alike; nullptr when it could. Valid until the next BeginRead.
    const EAuException* StartError() const { return FStartError ? &*FStartError : nullptr; }
    // The message of StartError; empty when the run started.
    std::string StartFailure() const { return FStartError ? FStartError->what() : std::string(); }
    // What this run's decoder concealed; read once the run has ended.
    TConcealment Concealed() const { return {FConcealedFrames.load(), FFirstConcealed.load(), FConcealedRate}; }
    // Concealed damage fails the run ("The file is damaged at sample N")
    // instead of being noted.
    bool StrictDamage() const { return FStrictDamage; }
    void SetStrictDamage(bool value) { FStrictDamage = value; }

    // Opens a run. A failure to start is kept as StartError: the run then
    // has no data, and a file input's format reads raise that failure again
    // instead of opening the file once more.
    void BeginRead();
    // Closes the run; a failure of FinishInput passes on.
    void EndRead();
    // On entry Bytes is the most wanted; on return Buffer points at Bytes bytes
    // owned by the input, valid until the next call. Bytes 0 ends the run.
    virtual void ReadData(const std::uint8_t*& Buffer, std::uint32_t& Bytes);
    // ReadData into the caller's buffer; returns the bytes copied.
    std::uint32_t CopyData(void* destination, std::uint32_t count);
    // Ends a run after a failure, swallowing whatever EndRead raises.
    virtual void AbortInput();
    // The same source handing its PCM over in pieces, out of order, to a
    // writer that can place them; nullptr for a source read in order only.
    virtual TPositionedPcmSource* PositionedSource() { return nullptr; }

protected:
    virtual void StartInput() = 0;
    virtual void FinishInput() = 0;
    // Called under DataLock, only through ReadData: at most Bytes bytes, 0 when
    // the source is exhausted. Blocks need not end on a frame boundary.
    virtual void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) = 0;
    // A lossy decoder concealed a damaged frame at `sample` (from the file's
    // start) and goes on; raises the damage instead under StrictDamage.
    // Frames outside the run's range (decoded on the way to its start, or
    // past its end) are no damage of this run's.
    void NoteConcealed(std::int64_t sample);
    // Takes in what the input of a part of this source concealed.
    void AddConcealed(const TConcealment& part);
    // The samples whose concealment this run reports, from the file's start.
    std::int64_t FConcealFrom = 0;
    std::int64_t FConcealTo = INT64_MAX;

    std::recursive_mutex DataLock;
    std::atomic<std::int64_t> FPosition{0};
    std::atomic<std::int64_t> FSize{0};
    std::atomic<bool> FSizeExact{false};
    std::uint16_t FFrameBytes = 0;
    std::atomic<bool> FActive{false};
    std::atomic<bool> FEnded{false};
    // Read and fill indices of a decoder's own buffer; StartInput sets 1 and 0,
    // which every decoder reads as "empty".
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;

private:
    std::optional<EAuException> FStartError;
    std::atomic<std::int64_t> FConcealedFrames{0};
    std::atomic<std::int64_t> FFirstConcealed{-1};
    std::uint32_t FConcealedRate = 0;
    bool FStrictDamage = false;
};

// An input that reads a stream and supports a sample range, looping and seeking.
class TAuStreamedInput : public TAuInput {
public:
    TAuStreamedInput() = default;

    void ReadData(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    // Sets the start of the next run, or moves a running decoder.
    bool Seek(std::int64_t SampleNo);
    // Reads the given stream (not owned) from now on; nullptr returns to the file.
    virtual void AttachStream(TStream* stream);

    bool Seekable() const { return FSeekable; }
    bool Loop() const { return FLoop; }
    void SetLoop(bool value) { FLoop = value; }
    std::int64_t StartSample() const { return FStartSample; }
    void SetStartSample(std::int64_t value) { FStartSample = value; }
    std::int64_t EndSample() const { return FEndSample; }
    void SetEndSample(std::int64_t value) { FEndSample = value; }
    std::int64_t SampleCount() const { return FSampleCount; }

    // A run over the whole source, from its first sample to its last in one
    // pass, checks the decoded audio against the MD5 the file carries of it
    // (where it carries one) and fails on a mismatch. Off until switched on;
    // a seek during the run ends the check, which holds only for the whole.
    bool CheckMD5Signature() const { return FCheckMD5Signature; }
    void SetCheckMD5Signature(bool value) { FCheckMD5Signature = value; }
    // The digest the source keeps of its audio, when CheckMD5Signature is on
    // and the source has one.
    virtual std::optional<TPcmDigest> StoredDigest() { return std::nullopt; }

protected:
    // Called with DataLock held during a run; may move SampleNo to the frame
    // actually reached.
    virtual bool SeekToSample(std::int64_t& SampleNo) = 0;
    // Starts this run's check of the stored digest when the run covers the whole source.
    void StartDigestCheck();

    TStream* Stream = nullptr;
    bool StreamAttached = false;
    std::atomic<bool> FSeekable{true};
    std::int64_t FStartSample = 0;
    std::int64_t FEndSample = -1;
    bool FLoop = false;
    std::int64_t FSampleCount = 0;
    // A looping run reached its end with bytes in hand; the restart comes on
    // the next call so that the last block of the pass is not lost.
    bool RestartPending = false;
    bool FCheckMD5Signature = false;

private:
    // ReadData before the digest sees what it delivers.
    void ReadRange(const std::uint8_t*& Buffer, std::uint32_t& Bytes);

    std::optional<TPcmDigestCheck> RunDigest;
};

// An input that reads a file by name and opens its decoder lazily.
//
// This class owns the open/close protocol: the lock, the open count, and the
// release of everything an open acquired, on a close and on any failure
// alike. A format supplies one hook, OpenFile, which reads the format and
// hands back what it holds while the file is open as one TOpenFile; closing
// destroys that object and then releases the stream. A decoder therefore has
// nothing to release by hand and nothing to do in its destructor.
class TAuFileIn : public TAuStreamedInput {
public:
    TAuFileIn() = default;
    ~TAuFileIn() override;

    std::uint32_t BitsPerSample() override;
    std::uint32_t Channels() override;
    std::uint32_t SampleRate() override;
    std::int32_t TotalTime() override;
    std::int64_t TotalSamples() override;
    void AbortInput() override;
    void AttachStream(TStream* stream) override;

    const std::string& FileName() const { return FFileName; }
    // Closes the decoder, then stores the name (UTF-8 bytes, used as they are).
    void SetFileName(const std::string& name);
    const std::u16string& WideFileName() const { return FWideFileName; }
    bool FileValid() const { return FFileValid; }
    std::int32_t OpenCount() const { return FOpenCount; }
    // The spacing of the file's frames in samples, where a run that starts
    // inside a frame must decode the frame's samples before its start (1
    // where that costs too little to matter). Opens the file; 1 when it
    // cannot be read.
    std::int64_t FrameSpacing();

    // What a format holds while its file is open. It is destroyed by the
    // close, possibly from this class's destructor when the decoder's own
    // members are already gone, so its destructor releases only what it
    // holds itself and never calls back into the input.
    struct TOpenFile {
        virtual ~TOpenFile() = default;
    };

protected:
    void StartInput() override;
    void FinishInput() override;

    // Opens the file unless it is open (called before every format read).
    // When OpenFile fails, whatever it had acquired, the stream included, is
    // released before the failure passes on; the input stays closed and
    // reads as not valid.
    void OpenInputFile();
    // Destroys the open file's state and releases (or rewinds an attached)
    // stream; safe at any time.
    void CloseInputFile();
    // Opens an open file again, so that a changed setting takes effect.
    void ReopenInputFile();
    // Called under OpenLock to open the file: sets the format fields and
    // returns the state the run reads from. nullptr leaves the input closed
    // without a failure (the next format read tries again).
    virtual std::unique_ptr<TOpenFile> OpenFile() = 0;
    // The open file's state as the format's own type; nullptr while closed.
    template <typename T>
    T* OpenedFile() const {
        return static_cast<T*>(FOpenFile.get());
    }

    // Points Stream at the attached stream, or opens the named file with the
    // given mode (TAuFileStream's mode words) and owns it until the close.
    void OpenFileStream(std::uint16_t mode);

    std::recursive_mutex OpenLock;
    bool FFileValid = false;
    std::uint32_t FBitsPerSample = 0;
    std::uint32_t FSampleRate = 0;
    std::uint32_t FChannels = 0;
    std::int64_t FFrameSpacing = 1;

private:
    void ReleaseFileStream() noexcept;

    std::int32_t FOpenCount = 0;
    std::string FFileName;
    std::u16string FWideFileName;
    std::unique_ptr<TStream> OwnStream;
    std::unique_ptr<TOpenFile> FOpenFile;
};

}  // namespace corvanel
