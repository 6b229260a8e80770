#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/core/AuException.h"
#include "audio/core/AuReader.h"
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
    // The PCM is 32-bit IEEE float frames instead of integer ones.
    virtual bool FloatSamples() { return false; }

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

// An input that reads a file by name, through a reader of its format.
//
// Naming a file (or attaching a stream) opens a reader at once, as a format
// reader is made for a file; the format getters read what it found, and
// keep answering with it once a run has closed the reader. A reader that
// could not be made leaves its failure, which the getters and the next run
// raise instead of opening the file again. A run uses the open reader, or
// opens a new one where a previous run closed it; the end of a run closes
// it, so nothing stays open between runs.
//
// This class owns the whole lifetime: a format supplies only the factory
// OpenReader, and its reader releases what it holds by being destroyed.
class TAuFileIn : public TAuStreamedInput {
public:
    // `inactiveMessage`: what a read outside a run raises, in the format's
    // words; nullptr: such a read delivers nothing.
    explicit TAuFileIn(const char* inactiveMessage = "The Stream is not opened") : FInactiveMessage(inactiveMessage) {}
    ~TAuFileIn() override;

    std::uint32_t BitsPerSample() override { return KnownFormat().BitsPerSample; }
    std::uint32_t Channels() override { return KnownFormat().Channels; }
    std::uint32_t SampleRate() override { return KnownFormat().SampleRate; }
    bool FloatSamples() override { return KnownFormat().Float; }
    std::int32_t TotalTime() override;
    std::int64_t TotalSamples() override;
    void AbortInput() override;
    void AttachStream(TStream* stream) override;

    const std::string& FileName() const { return FFileName; }
    // Closes the reader, stores the name (UTF-8 bytes, used as they are) and
    // opens a reader of it.
    void SetFileName(const std::string& name);
    const std::u16string& WideFileName() const { return FWideFileName; }
    // A reader of the source is open.
    bool IsOpen() const;
    // The open (or last opened) reader's frame spacing; 1 when none was opened.
    std::int64_t FrameSpacing() const;
    // The last opened reader reaches a sample only by decoding all before it.
    bool SeeksByDecoding() const { return FFormatKnown && FFormat.SeeksByDecoding; }

protected:
    void StartInput() override;
    void FinishInput() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) final;
    bool SeekToSample(std::int64_t& SampleNo) final;

    // The format's factory: opens `source` and reads its header, raising
    // whatever stops it. Called under OpenLock.
    virtual std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) = 0;
    // Opens the source again where a reader is open or was opened, so that
    // a changed setting takes effect.
    void ReopenReader();

    std::recursive_mutex OpenLock;

private:
    // The format of the reader opened last; raises its failure where it
    // could not be opened, and "File name is not assigned" where there is
    // nothing to open.
    TAuFormat KnownFormat();
    // Opens a reader of the named file or attached stream; raises and keeps
    // the failure.
    void Open();
    // Open, with the failure kept only.
    void OpenKeepingFailure() noexcept;
    // Destroys the reader; its format stays known.
    void Close() noexcept;

    const char* const FInactiveMessage;
    std::string FFileName;
    std::u16string FWideFileName;
    std::unique_ptr<TAuReader> FReader;
    TAuFormat FFormat;
    bool FFormatKnown = false;
    std::optional<EAuException> FOpenError;
};

}  // namespace corvanel
