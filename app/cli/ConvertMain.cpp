// corvanel-convert: the window's conversion of one file, driven from a command line.
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/cli/ConvertOptions.h"
#include "app/FileConversion.h"
#include "app/OutputNames.h"
#include "app/ProcessSetup.h"
#include "app/SegmentedConversion.h"
#include "app/cli/FileInfo.h"
#include "audio/core/AuException.h"
#include "audio/inputs/CodecLibraries.h"
#include "audio/wave/WaveOut.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;

// Serialises report lines and the progress line on standard error.
class TReporter {
public:
    TReporter(bool quiet, std::size_t total) : Quiet(quiet), Total(total), Terminal(::isatty(STDERR_FILENO) != 0) {}

    void Line(const TJobReport& r) {
        switch (r.Outcome) {
            case TJobReport::jrConverted:
                Print(true, "converted: " + r.Source + " -> " + r.Destination);
                break;
            case TJobReport::jrMissing:
                Print(false, "skipped: " + r.Source + ": no such file");
                break;
            case TJobReport::jrFolder:
                Print(false, "skipped: " + r.Source + ": is a folder");
                break;
            case TJobReport::jrUnsupported:
                Print(false, "skipped: " + r.Source + ": not a supported file type");
                break;
            case TJobReport::jrFailed:
                Print(false, "failed: " + r.Source + ": " + r.Message);
                break;
            case TJobReport::jrInterrupted:
                Print(false, "interrupted: " + r.Source);
                break;
        }
    }

    void SameOutput(const std::string& source, const std::string& first) {
        Print(false, "skipped: " + source + ": same output as " + first);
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
    void Print(bool converted, const std::string& text) {
        std::lock_guard lock(Lock);
        ClearProgress();
        // A closed or full standard error loses the line, nothing more.
        if (!converted || !Quiet) std::fprintf(stderr, "%s\n", text.c_str());
        if (!converted) AllConverted = false;
        ++Done;
    }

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

// SIGINT, SIGTERM and SIGHUP stop the conversions. The signals are blocked
// before any other thread starts, so every thread inherits the block, and one
// thread of ours takes them as ordinary code: it can lock and call anything.
// SIGUSR2, sent to that thread alone, tells it to end.
class TInterruptWatch {
public:
    explicit TInterruptWatch(std::function<void()> onSignal) : OnSignal(std::move(onSignal)) {
        sigemptyset(&Signals);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&Signals, signal);
        ::pthread_sigmask(SIG_BLOCK, &Signals, &Previous);
        try {
            Thread = std::thread([this] { Watch(); });
        } catch (const std::system_error&) {
            // Without a thread to take them the signals end the program as usual.
            ::pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
        }
    }
    TInterruptWatch(const TInterruptWatch&) = delete;
    TInterruptWatch& operator=(const TInterruptWatch&) = delete;
    ~TInterruptWatch() {
        Done = true;
        if (Thread.joinable()) {
            ::pthread_kill(Thread.native_handle(), SIGUSR2);
            Thread.join();
        }
        // A signal that came after the last look stays pending and takes
        // effect here, as it would have without the watch.
        ::pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
    }

    // The first signal taken, 0 when none came.
    int Signal() const { return Caught; }

private:
    void Watch() {
        while (!Done) {
            const int signal = ::sigwaitinfo(&Signals, nullptr);
            if (signal <= 0 || signal == SIGUSR2) continue;
            int none = 0;
            Caught.compare_exchange_strong(none, signal);
            OnSignal();
        }
    }

    std::function<void()> OnSignal;
    sigset_t Signals{};
    sigset_t Previous{};
    std::atomic<int> Caught{0};
    std::atomic<bool> Done{false};
    std::thread Thread;
};

// One worker's file at hand, so that the progress line and an interrupt can
// reach its writer. The lock is the one the conversion takes whenever the
// writer's run changes.
struct TSlot {
    std::mutex Lock;
    TAuFileOut* Writer = nullptr;
    std::size_t Index = 0;
};

// Shows a worker's writer in its slot for as long as the conversion runs.
class TSlotEntry {
public:
    TSlotEntry(TSlot& slot, TAuFileOut& writer, std::size_t index) : Slot(slot) {
        std::lock_guard lock(Slot.Lock);
        Slot.Writer = &writer;
        Slot.Index = index;
    }
    TSlotEntry(const TSlotEntry&) = delete;
    TSlotEntry& operator=(const TSlotEntry&) = delete;
    ~TSlotEntry() {
        std::lock_guard lock(Slot.Lock);
        Slot.Writer = nullptr;
    }

private:
    TSlot& Slot;
};

std::unique_ptr<TWaveOut> MakeWriter(const TConvertOptions& options) {
    auto writer = std::make_unique<TWaveOut>();
    writer->SetWavType(options.Format);
    if (options.BlockSize) writer->SetBlockSize(*options.BlockSize);
    if (options.Append) writer->SetFileMode(foAppend);
    writer->SetKeepPartial(options.KeepPartial);
    return writer;
}

// The key two output names share when they lead to one file name.
std::string OutputKey(const std::string& name) {
    std::error_code error;
    const fs::path absolute = fs::absolute(name, error);
    return (error ? fs::path(name) : absolute).lexically_normal().string();
}

int Convert(const TConvertOptions& options) {
    std::string folder = options.OutputDir;
    if (!folder.empty() && folder.back() != '/') folder += '/';

    const std::size_t total = options.Files.size();
    TReporter reporter(options.Quiet, total);

    // Output names are settled before anything starts, so that which of two
    // colliding sources converts depends on the order of the names alone.
    std::vector<std::size_t> queue;
    std::map<std::string, std::size_t> owners;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string& name = options.Files[i];
        if (IsRegularFile(name) && FindDecoder(StandardDecoderTable(), name) != nullptr) {
            const auto [owner, isNew] = owners.emplace(OutputKey(OutputNameFor(name, folder, true)), i);
            if (!isNew) {
                reporter.SameOutput(name, options.Files[owner->second]);
                continue;
            }
        }
        queue.push_back(i);
    }

    unsigned workers = options.Jobs != 0 ? options.Jobs : std::max(1u, std::thread::hardware_concurrency());
    TCoreBudget cores(workers);
    workers = static_cast<unsigned>(std::clamp<std::size_t>(queue.size(), 1, workers));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    std::vector<TSlot> slots(workers);

    TInterruptWatch interrupts([&] {
        stopping = true;
        for (TSlot& slot : slots) {
            std::lock_guard lock(slot.Lock);
            if (slot.Writer != nullptr) slot.Writer->Stop(true);
        }
    });

    const TConversionSettings settings{&StandardDecoderTable(), folder, true, [&] { return stopping.load(); }};
    auto work = [&](TSlot& slot) {
        for (std::size_t n = next++; n < queue.size() && !stopping; n = next++) {
            const std::size_t i = queue[n];
            try {
                // Each file gets its own writer, so that its output depends
                // on nothing but its source.
                const std::unique_ptr<TWaveOut> writer = MakeWriter(options);
                const TSlotEntry entry(slot, *writer, i);
                // Shown first, then checked: an interrupt either sees this
                // writer or this check sees the interrupt.
                const TCoreBudget::TLease lease = cores.Take(queue.size() - n);
                if (!stopping)
                    reporter.Line(ConvertFileOnCores(options.Files[i], *writer, slot.Lock, settings, lease.Count()));
            } catch (const std::exception& e) {
                // Out of threads or memory for this file, or its library is
                // missing: it fails, the rest go on.
                reporter.Line({TJobReport::jrFailed, options.Files[i], {}, e.what()});
            }
        }
    };

    // Fewer workers when the system grants fewer threads; none at all and the
    // files are converted on this thread.
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        try {
            threads.emplace_back(work, std::ref(slots[w]));
        } catch (const std::system_error&) {
            break;
        }
    }

    std::atomic<bool> finished{false};
    std::mutex waitLock;
    std::condition_variable wake;
    std::thread progress;
    try {
        progress = std::thread([&] {
            std::unique_lock lock(waitLock);
            while (!wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished.load(); })) {
                std::int32_t percent = -1;
                std::size_t oldest = total;
                for (TSlot& slot : slots) {
                    std::lock_guard slotLock(slot.Lock);
                    if (slot.Writer != nullptr && slot.Index < oldest) {
                        oldest = slot.Index;
                        percent = slot.Writer->Progress();
                    }
                }
                reporter.Progress(percent);
            }
        });
    } catch (const std::system_error&) {
        // No progress line, the same conversions.
    }

    if (threads.empty()) work(slots[0]);
    for (auto& t : threads) t.join();
    {
        std::lock_guard lock(waitLock);
        finished = true;
    }
    wake.notify_all();
    if (progress.joinable()) progress.join();
    reporter.Finish();
    if (const int signal = interrupts.Signal()) return 128 + signal;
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
    if (options.ListFormats) {
        PrintFormats(stdout);
        return 0;
    }
    if (options.Info) return PrintFileInfo(options.Files, stdout) ? 0 : 1;
    return Convert(options);
}

}  // namespace
}  // namespace corvanel

int main(int argc, char** argv) {
    corvanel::PrepareProcess();
    corvanel::BindCodecLibraries();
    const int status = corvanel::Run(argc, argv);
    corvanel::ReleaseCodecLibraries();
    return status;
}
