#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/core/AuFileOut.h"
#include "audio/core/AuInput.h"

namespace corvanel {

// One row of the decoder table: an extension (dot included, ASCII) and the
// input class it selects. Create raises EAuException when the input's codec
// library is missing.
struct TDecoderRow {
    std::string Extension;
    std::function<std::unique_ptr<TAuFileIn>()> Create;
};

// The seven rows, in the order in which they are tried.
const std::vector<TDecoderRow>& StandardDecoderTable();

// Name rules. Names are UTF-8 byte strings; "/" separates folders and ":" is an
// ordinary character.
std::string_view FinalComponent(std::string_view name);
std::string_view ExtensionOf(std::string_view name);
const TDecoderRow* FindDecoder(const std::vector<TDecoderRow>& table, std::string_view name);
// The folder's name plus the source's final component plus ".wav"; beside the
// source when the folder is empty, or is not an existing folder unless
// `folderSettled` (a folder checked once at the start, whose loss must fail
// the files rather than send them elsewhere).
std::string OutputNameFor(const std::string& source, const std::string& outputFolder, bool folderSettled = false);
// True when both names lead to one file (any links followed).
bool SameFile(const std::string& a, const std::string& b);
// A failure's message with the system's reason after it, when there is one.
std::string FailureText(const std::string& message, const std::string& reason);
bool IsRegularFile(const std::string& name);
bool IsFolder(const std::string& name);

// The count of names still to be handled by all jobs, and the status text.
std::int32_t RemainingFiles();
std::string StatusText(std::int32_t remaining);
// The program's status line; called on the UI thread (see UiThread.h) while
// the job that changed the count waits.
void SetStatusSink(std::function<void(const std::string&)> sink);

using TCountLock = std::shared_mutex;

// What happened to one name, for front ends that report per file.
struct TJobReport {
    enum Kind { jrConverted, jrMissing, jrFolder, jrUnsupported, jrFailed, jrInterrupted };
    Kind Outcome;
    std::string Source;
    std::string Destination;
    std::string Message;
};

// A conversion job: converts the files of one list, one after another,
// through one writer. Created, filled, then started once with Resume, after
// which nothing outside touches it; it releases itself when done.
class TDecodeThread {
public:
    explicit TDecodeThread(std::shared_ptr<TCountLock> countLock);
    TDecodeThread(const TDecodeThread&) = delete;
    TDecodeThread& operator=(const TDecodeThread&) = delete;
    ~TDecodeThread();

    std::vector<std::string> SourceFiles;
    std::string OutputFolder;
    // The command line checks its folder once; the window's may come and go.
    bool OutputFolderSettled = false;
    std::unique_ptr<TAuFileOut> Writer;
    const std::vector<TDecoderRow>* Decoders = &StandardDecoderTable();
    // Optional; the window's jobs report nothing.
    std::function<void(const TJobReport&)> Observer;

    // Starts the job on its own thread, which owns it from then on.
    static void Resume(std::unique_ptr<TDecodeThread> job);
    // The thread body; runs on the calling thread.
    void Execute();

    // Ends every running job before the program ends: no further name is
    // started and running writers are stopped, so each partial output is
    // finished with a header that describes what was written. Returns when no
    // job is left; on the UI thread it keeps serving UI calls meanwhile.
    static void ShutdownAll();
    // Stops this job from any thread: its running file is stopped (and so
    // leaves nothing) and no further name is started.
    void Interrupt();
    static int RunningJobs();

    // The progress of the file at hand, safe to read from any thread while
    // the job runs.
    std::int32_t WriterProgress();

private:
    void ChangeCount(std::int32_t delta);
    void ReleaseWriter();
    void ConvertOne(const std::string& name);
    void Report(TJobReport::Kind kind, const std::string& source, std::string destination = {},
                std::string message = {});

    std::shared_ptr<TCountLock> CountLock;
    std::mutex WriterLock;  // guards Writer against a shutdown from another thread
    std::atomic<bool> Interrupted{false};
    bool StopWanted() const;
};

}  // namespace corvanel
