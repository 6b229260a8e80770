// corvanel-convert: the conversion job of the window, driven from a command line.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/cli/ConvertOptions.h"
#include "app/DecodeThread.h"
#include "app/cli/FileInfo.h"
#include "audio/core/AuException.h"
#include "audio/inputs/CodecLibraries.h"
#include "audio/wave/WaveOut.h"

namespace corvanel {
namespace {

// Serialises report lines and the progress line on standard error.
class TReporter {
public:
    TReporter(bool quiet, std::size_t total) : Quiet(quiet), Total(total), Terminal(::isatty(STDERR_FILENO) != 0) {}

    void Line(const TJobReport& r) {
        std::lock_guard lock(Lock);
        ClearProgress();
        switch (r.Outcome) {
            case TJobReport::jrConverted:
                if (!Quiet) std::fprintf(stderr, "converted: %s -> %s\n", r.Source.c_str(), r.Destination.c_str());
                break;
            case TJobReport::jrMissing:
                std::fprintf(stderr, "skipped: %s: no such file\n", r.Source.c_str());
                break;
            case TJobReport::jrUnsupported:
                std::fprintf(stderr, "skipped: %s: not a supported file type\n", r.Source.c_str());
                break;
            case TJobReport::jrFailed:
                std::fprintf(stderr, "failed: %s: %s\n", r.Source.c_str(), r.Message.c_str());
                break;
        }
        if (r.Outcome != TJobReport::jrConverted) AllConverted = false;
        ++Done;
    }

    // Redraws "file n of N" with the progress of the oldest running file.
    void Progress(std::int32_t percent) {
        if (Quiet || !Terminal) return;
        std::lock_guard lock(Lock);
        const std::size_t current = std::min(Done + 1, Total);
        if (percent >= 0)
            std::fprintf(stderr, "\r\033[Kfile %zu of %zu: %d%%", current, Total, percent);
        else
            std::fprintf(stderr, "\r\033[Kfile %zu of %zu", current, Total);
        std::fflush(stderr);
        Shown = true;
    }

    void Finish() {
        std::lock_guard lock(Lock);
        ClearProgress();
    }

    bool Success() const { return AllConverted; }

private:
    void ClearProgress() {
        if (!Shown) return;
        std::fprintf(stderr, "\r\033[K");
        Shown = false;
    }

    std::mutex Lock;
    const bool Quiet;
    const std::size_t Total;
    const bool Terminal;
    std::size_t Done = 0;
    bool Shown = false;
    std::atomic<bool> AllConverted{true};
};

// One worker's current job, so that the progress line can read its writer.
struct TSlot {
    std::mutex Lock;
    TDecodeThread* Job = nullptr;
    std::size_t Index = 0;
};

int Convert(const TConvertOptions& options) {
    std::string folder = options.OutputDir;
    if (!folder.empty() && folder.back() != '/') folder += '/';

    const std::size_t total = options.Files.size();
    unsigned workers = options.Jobs != 0 ? options.Jobs : std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, total));

    TReporter reporter(options.Quiet, total);
    auto countLock = std::make_shared<TCountLock>();
    std::atomic<std::size_t> next{0};
    std::vector<TSlot> slots(workers);

    auto work = [&](TSlot& slot) {
        for (std::size_t i = next++; i < total; i = next++) {
            // Each file gets its own job and writer, so that its output
            // depends on nothing but its source.
            auto job = std::make_unique<TDecodeThread>(countLock);
            job->SourceFiles = {options.Files[i]};
            job->OutputFolder = folder;
            auto writer = std::make_unique<TWaveOut>();
            writer->SetWavType(options.Format);
            if (options.BlockSize) writer->SetBlockSize(*options.BlockSize);
            if (options.Append) writer->SetFileMode(foAppend);
            job->Writer = std::move(writer);
            job->Observer = [&](const TJobReport& r) { reporter.Line(r); };
            {
                std::lock_guard lock(slot.Lock);
                slot.Job = job.get();
                slot.Index = i;
            }
            try {
                job->Execute();
            } catch (const std::exception& e) {
                reporter.Line({TJobReport::jrFailed, options.Files[i], {}, e.what()});
            }
            std::lock_guard lock(slot.Lock);
            slot.Job = nullptr;
        }
    };

    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work, std::ref(slots[w]));

    std::atomic<bool> finished{false};
    std::mutex waitLock;
    std::condition_variable wake;
    std::thread progress([&] {
        std::unique_lock lock(waitLock);
        while (!wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished.load(); })) {
            std::int32_t percent = -1;
            std::size_t oldest = total;
            for (TSlot& slot : slots) {
                std::lock_guard slotLock(slot.Lock);
                if (slot.Job != nullptr && slot.Index < oldest) {
                    oldest = slot.Index;
                    percent = slot.Job->WriterProgress();
                }
            }
            reporter.Progress(percent);
        }
    });

    for (auto& t : threads) t.join();
    {
        std::lock_guard lock(waitLock);
        finished = true;
    }
    wake.notify_all();
    progress.join();
    reporter.Finish();
    return reporter.Success() ? 0 : 1;
}

int Run(int argc, char** argv) {
    const TParseResult parsed = ParseConvertOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.Error.empty()) {
        std::fprintf(stderr, "corvanel-convert: %s\n%s", parsed.Error.c_str(), ConvertUsage().c_str());
        return 2;
    }
    const TConvertOptions& options = parsed.Options;
    if (options.Help) {
        std::fputs(ConvertUsage().c_str(), stdout);
        return 0;
    }
    if (options.Version) {
        std::printf("corvanel-convert %s\n", CORVANEL_VERSION);
        return 0;
    }
    if (!options.OutputDir.empty() && !IsFolder(options.OutputDir)) {
        std::fprintf(stderr, "corvanel-convert: not an existing folder: %s\n", options.OutputDir.c_str());
        return 2;
    }
    if (options.Info) return PrintFileInfo(options.Files, stdout) ? 0 : 1;
    return Convert(options);
}

}  // namespace
}  // namespace corvanel

int main(int argc, char** argv) {
    corvanel::BindCodecLibraries();
    const int status = corvanel::Run(argc, argv);
    corvanel::ReleaseCodecLibraries();
    return status;
}
