#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/FileConversion.h"
#include "app/OutputNames.h"
#include "app/RemainingFiles.h"
#include "app/SegmentedConversion.h"
#include "audio/core/AuFileOut.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {

// The window's conversion job: converts the files of one list, one after
// another, through one writer, and keeps the count of remaining files. A
// long file met when cores are free is decoded on several of them, as the
// command line does; its output is the same. A cue sheet in the list is
// split into its tracks, as on the command line.
// Created, filled, then started once with Resume, after which nothing outside
// touches it; it releases itself when done.
class TDecodeThread {
public:
    TDecodeThread() = default;
    TDecodeThread(const TDecodeThread&) = delete;
    TDecodeThread& operator=(const TDecodeThread&) = delete;
    ~TDecodeThread() = default;

    std::vector<std::string> SourceFiles;
    std::string OutputFolder;
    // The command line checks its folder once; the window's may come and go.
    bool OutputFolderSettled = false;
    std::unique_ptr<TAuFileOut> Writer;
    const std::vector<TDecoderRow>* Decoders = &StandardDecoderTable();
    // The cores the job's files may take, shared with the jobs beside it:
    // by default all the machine's, shared by every job of the program.
    TCoreBudget* Cores = &SharedCores();
    // Files shorter than this are converted on one core.
    double SegmentingMinSeconds = kSegmentingMinSeconds;
    // Optional; the window collects the failures of its jobs through it.
    std::function<void(const TJobReport&)> Observer;
    // Optional; called on the job's thread once the job has ended, its
    // writer released.
    std::function<void()> Finished;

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
    static TCoreBudget& SharedCores();

    // The progress of the file at hand, safe to read from any thread while
    // the job runs.
    std::int32_t WriterProgress();

private:
    // Converts the tracks of cue sheet `sheet`, each from its image into a
    // WAV file of its own; false when a stop ended it before its last track.
    // `namesAfter` are the names of the list still to come after it.
    bool ConvertCueSheet(const std::string& sheet, const TConversionSettings& settings, std::size_t namesAfter);
    void ChangeCount(std::int32_t delta);
    void ReleaseWriter();
    bool StopWanted() const;

    std::mutex WriterLock;  // guards Writer against a shutdown from another thread
    std::atomic<bool> Interrupted{false};
};

}  // namespace corvanel
