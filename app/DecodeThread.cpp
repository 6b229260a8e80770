#include "app/DecodeThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "app/CueSplit.h"
#include "audio/core/UiThread.h"

namespace corvanel {
namespace {

struct JobRegistry {
    std::mutex Lock;
    std::condition_variable Empty;
    std::set<TDecodeThread*> Jobs;
    std::atomic<bool> ShuttingDown{false};
};

JobRegistry& Registry() {
    static JobRegistry registry;
    return registry;
}

}  // namespace

// ---- the job ----------------------------------------------------------------

void TDecodeThread::Resume(std::unique_ptr<TDecodeThread> job) {
    JobRegistry& registry = Registry();
    TDecodeThread* raw = job.get();
    {
        std::lock_guard lock(registry.Lock);
        registry.Jobs.insert(raw);
    }
    std::thread worker;
    try {
        worker = std::thread([job = std::move(job)]() mutable {
            try {
                job->Execute();
            } catch (...) {
                // A failure that ends the job (an input whose library is missing)
                // ends it silently; the names not handled stay counted.
            }
            job->ReleaseWriter();
            if (job->Finished) {
                try {
                    job->Finished();
                } catch (...) {
                }
            }
            JobRegistry& r = Registry();
            std::lock_guard lock(r.Lock);
            // Released under the registry lock, so that ShutdownAll never looks
            // at a job that is going away.
            r.Jobs.erase(job.get());
            job.reset();
            if (r.Jobs.empty()) r.Empty.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread could be started: the job is gone unstarted (nothing was
        // counted yet), and the caller hears of it.
        std::lock_guard lock(registry.Lock);
        registry.Jobs.erase(raw);
        if (registry.Jobs.empty()) registry.Empty.notify_all();
        throw;
    }
    worker.detach();
}

void TDecodeThread::ChangeCount(std::int32_t delta) {
    ChangeRemainingFiles(delta, !Registry().ShuttingDown);
}

void TDecodeThread::Execute() {
    if (!Writer || SourceFiles.empty()) return;
    const std::size_t count = SourceFiles.size();
    ChangeCount(static_cast<std::int32_t>(count));
    const TConversionSettings settings{Decoders, OutputFolder, OutputFolderSettled, [this] { return StopWanted(); }};
    for (std::size_t i = 0; i < count; ++i) {
        if (StopWanted()) break;
        const std::string& name = SourceFiles[i];
        // A sheet that is not a file is reported as any other name is.
        if (IsCueSheet(name) && IsRegularFile(name)) {
            if (!ConvertCueSheet(name, settings, count - i - 1)) break;
            continue;
        }
        const TCoreBudget::TLease cores = Cores->Take(count - i);
        const TJobReport report = ConvertFileOnCores(name, *Writer, WriterLock, settings, cores, SegmentingMinSeconds);
        ChangeCount(-1);
        if (Observer) Observer(report);
    }
    ReleaseWriter();
}

bool TDecodeThread::ConvertCueSheet(const std::string& sheet, const TConversionSettings& settings,
                                    std::size_t namesAfter) {
    const TCuePlan plan = PlanCueSplit(sheet, {}, *Decoders);
    if (!plan.Failure.empty()) {
        ChangeCount(-1);
        if (Observer) Observer({TJobReport::jrFailed, sheet, {}, plan.Failure});
        return true;
    }
    // The sheet was counted as one name; from here on its tracks are.
    const std::size_t tracks = plan.Tracks.size();
    if (tracks != 1) ChangeCount(static_cast<std::int32_t>(tracks) - 1);
    // The tracks go where the sheet's own output would: into the output
    // folder when it is one, else beside the sheet.
    std::string folder;
    if (!OutputFolder.empty() && (OutputFolderSettled || IsFolder(OutputFolder))) {
        folder = OutputFolder;
    } else if (const std::size_t slash = sheet.rfind('/'); slash != std::string::npos) {
        folder = sheet.substr(0, slash + 1);
    }
    for (std::size_t t = 0; t < tracks; ++t) {
        // What is left stays counted, as the names after a stop do.
        if (StopWanted()) return false;
        const TCueTrackJob& track = plan.Tracks[t];
        char number[24];
        std::snprintf(number, sizeof number, "track %02d", track.Number);
        TJobReport report;
        if (!track.Failure.empty()) {
            report = {TJobReport::jrFailed, sheet, {}, track.Failure};
        } else {
            const TConversionSettings trackSettings = TrackSettings(settings, track, folder + track.FileName);
            const TCoreBudget::TLease cores = Cores->Take(tracks - t + namesAfter);
            report = ConvertFileOnCores(track.Image, *Writer, WriterLock, trackSettings, cores, SegmentingMinSeconds);
            // Reported under the name dropped, as the command line reports a track.
            report.Source = sheet;
        }
        if (!report.Message.empty() && report.Outcome != TJobReport::jrConverted)
            report.Message = std::string(number) + ": " + report.Message;
        ChangeCount(-1);
        if (Observer) Observer(report);
    }
    return true;
}

void TDecodeThread::ReleaseWriter() {
    std::unique_ptr<TAuFileOut> writer;
    {
        std::lock_guard lock(WriterLock);
        writer = std::move(Writer);
    }
    // Destroyed outside the lock: a writer's release stops its run and waits.
}

bool TDecodeThread::StopWanted() const {
    return Interrupted || Registry().ShuttingDown;
}

void TDecodeThread::Interrupt() {
    Interrupted = true;
    std::lock_guard lock(WriterLock);
    if (Writer) Writer->Stop(true);
}

void TDecodeThread::ShutdownAll() {
    JobRegistry& registry = Registry();
    registry.ShuttingDown = true;
    std::unique_lock lock(registry.Lock);
    for (TDecodeThread* job : registry.Jobs) {
        std::lock_guard writerLock(job->WriterLock);
        if (job->Writer) job->Writer->Stop(true);
    }
    WaitServingUi(lock, registry.Empty, [&] { return registry.Jobs.empty(); });
}

std::int32_t TDecodeThread::WriterProgress() {
    std::lock_guard lock(WriterLock);
    return Writer ? Writer->Progress() : 0;
}

TCoreBudget& TDecodeThread::SharedCores() {
    static TCoreBudget cores(std::max(1u, std::thread::hardware_concurrency()));
    return cores;
}

int TDecodeThread::RunningJobs() {
    std::lock_guard lock(Registry().Lock);
    return static_cast<int>(Registry().Jobs.size());
}

}  // namespace corvanel
