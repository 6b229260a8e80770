#include "app/DecodeThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "audio/core/UiThread.h"

namespace corvanel {
namespace {

std::atomic<std::int32_t> TheRemainingFiles{0};

struct StatusState {
    std::mutex Lock;
    std::function<void(const std::string&)> Sink;
};

StatusState& Status() {
    static StatusState state;
    return state;
}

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

bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void UpdateStatus() {
    RunOnUiThread([] {
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard lock(Status().Lock);
            sink = Status().Sink;
        }
        if (sink) sink(StatusText(TheRemainingFiles));
    });
}

}  // namespace

// ---- name rules -------------------------------------------------------------

std::string_view FinalComponent(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view ExtensionOf(std::string_view name) {
    const std::string_view last = FinalComponent(name);
    const std::size_t dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

const TDecoderRow* FindDecoder(const std::vector<TDecoderRow>& table, std::string_view name) {
    const std::string_view extension = ExtensionOf(name);
    for (const TDecoderRow& row : table) {
        if (AsciiEqualIgnoringCase(row.Extension, extension)) return &row;
    }
    return nullptr;
}

bool IsRegularFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& name) {
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string OutputNameFor(const std::string& source, const std::string& outputFolder, bool folderSettled) {
    if (outputFolder.empty() || (!folderSettled && !IsFolder(outputFolder))) return source + ".wav";
    return outputFolder + std::string(FinalComponent(source)) + ".wav";
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string FailureText(const std::string& message, const std::string& reason) {
    if (reason.empty()) return message;
    // "Cannot create file X: Permission denied", but a message that is a
    // sentence of its own is followed by the reason's sentence.
    return message + (!message.empty() && message.back() == '.' ? " " : ": ") + reason;
}

// ---- count and status -------------------------------------------------------

std::int32_t RemainingFiles() {
    return TheRemainingFiles;
}

std::string StatusText(std::int32_t remaining) {
    if (remaining == 0) return "待機中";
    return "残りファイル数 " + std::to_string(remaining);
}

void SetStatusSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(Status().Lock);
    Status().Sink = std::move(sink);
}

// ---- the job ----------------------------------------------------------------

TDecodeThread::TDecodeThread(std::shared_ptr<TCountLock> countLock) : CountLock(std::move(countLock)) {}

TDecodeThread::~TDecodeThread() = default;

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
    std::unique_lock lock(*CountLock);
    const std::int32_t next = TheRemainingFiles + delta;
    TheRemainingFiles = next < 0 ? 0 : next;
    if (!Registry().ShuttingDown) UpdateStatus();
}

void TDecodeThread::Report(TJobReport::Kind kind, const std::string& source, std::string destination,
                           std::string message) {
    if (Observer) Observer({kind, source, std::move(destination), std::move(message)});
}

void TDecodeThread::Execute() {
    if (!Writer || SourceFiles.empty()) return;
    const std::size_t count = SourceFiles.size();
    ChangeCount(static_cast<std::int32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        if (StopWanted()) break;
        ConvertOne(SourceFiles[i]);
    }
    ReleaseWriter();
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

void TDecodeThread::ConvertOne(const std::string& name) {
    if (!IsRegularFile(name)) {
        ChangeCount(-1);
        Report(IsFolder(name) ? TJobReport::jrFolder : TJobReport::jrMissing, name);
        return;
    }
    const TDecoderRow* row = FindDecoder(*Decoders, name);
    if (row == nullptr) {
        ChangeCount(-1);
        Report(TJobReport::jrUnsupported, name);
        return;
    }
    const std::string destination = OutputNameFor(name, OutputFolder, OutputFolderSettled);
    // Writing the output would replace the source itself (the same name, or
    // a link to it): the source is worth more than its copy.
    if (SameFile(name, destination)) {
        ChangeCount(-1);
        Report(TJobReport::jrFailed, name, destination, "the output would replace the source");
        return;
    }
    std::unique_ptr<TAuFileIn> input = row->Create();
    input->SetFileName(name);
    {
        std::lock_guard lock(WriterLock);
        Writer->SetInput(input.get());
        Writer->SetFileName(destination);
        Writer->SetDelay(0);
        Writer->Run();
    }
    // The park signal ends the wait at once; the 100 ms bound only paces the
    // check for a program shutdown.
    // A stop is asked for again at every check: one that came while the run
    // was still starting would otherwise be lost.
    while (!Writer->WaitWorkerIdle(std::chrono::milliseconds(100))) {
        if (StopWanted()) Writer->Stop(true);
    }
    Writer->Stop(false);
    const std::string failure = FailureText(Writer->ErrorMessage(), Writer->ErrorReason());
    const TRunEnd end = Writer->RunEnd();
    ChangeCount(-1);
    // The writer is idle; it must not keep a reference to an input about to
    // go, and a progress reader must not find one.
    {
        std::lock_guard lock(WriterLock);
        Writer->SetInput(nullptr);
    }
    input.reset();
    if (end == reStopped)
        Report(TJobReport::jrInterrupted, name, destination);
    else if (end == reFailed)
        Report(TJobReport::jrFailed, name, destination, failure.empty() ? "Unknown failure" : failure);
    else
        Report(TJobReport::jrConverted, name, destination);
}

void TDecodeThread::ShutdownAll() {
    JobRegistry& registry = Registry();
    registry.ShuttingDown = true;
    std::unique_lock lock(registry.Lock);
    for (TDecodeThread* job : registry.Jobs) {
        std::lock_guard writerLock(job->WriterLock);
        if (job->Writer) job->Writer->Stop(true);
    }
    while (!registry.Jobs.empty()) {
        if (IsUiThread()) {
            lock.unlock();
            DrainUiCalls();
            lock.lock();
            registry.Empty.wait_for(lock, std::chrono::milliseconds(5));
        } else {
            registry.Empty.wait(lock);
        }
    }
}

std::int32_t TDecodeThread::WriterProgress() {
    std::lock_guard lock(WriterLock);
    return Writer ? Writer->Progress() : 0;
}

int TDecodeThread::RunningJobs() {
    std::lock_guard lock(Registry().Lock);
    return static_cast<int>(Registry().Jobs.size());
}

}  // namespace corvanel
