// corvanel-convert: the window's conversion of one file, driven from a command line.
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/CueSplit.h"
#include "app/FileConversion.h"
#include "app/OutputNames.h"
#include "app/ProcessSetup.h"
#include "app/SegmentedConversion.h"
#include "app/cli/ConvertOptions.h"
#include "app/cli/FileInfo.h"
#include "app/cli/MeteredWaveOut.h"
#include "app/cli/ReportText.h"
#include "app/cli/Reporter.h"
#include "app/cli/SourceList.h"
#include "audio/core/AddressSpace.h"
#include "audio/core/AuException.h"
#include "audio/core/HeldFolder.h"
#include "audio/core/Thread.h"
#include "audio/inputs/CodecLibraries.h"
#include "audio/wave/WaveOut.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;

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
            Thread = TThread([this] { Watch(); });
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
        // The signals stay blocked: one that comes now finds every file
        // ended, and must not turn the batch's status into its own.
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
    TThread Thread;
};

// One worker's file at hand, so that the progress line and an interrupt can
// reach its writer. The lock is the one the conversion takes whenever the
// writer's run changes.
struct TSlot {
    std::mutex Lock;
    TMeteredWaveOut* Writer = nullptr;
    std::size_t Index = 0;
    std::chrono::steady_clock::time_point Start;
};

// Shows a worker's writer in its slot for as long as the conversion runs.
class TSlotEntry {
public:
    TSlotEntry(TSlot& slot, TMeteredWaveOut& writer, std::size_t index) : Slot(slot) {
        std::lock_guard lock(Slot.Lock);
        Slot.Writer = &writer;
        Slot.Index = index;
        Slot.Start = std::chrono::steady_clock::now();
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

std::unique_ptr<TMeteredWaveOut> MakeWriter(const TConvertOptions& options) {
    auto writer = std::make_unique<TMeteredWaveOut>();
    writer->SetWavType(options.Format);
    if (options.BlockSize) writer->SetBlockSize(*options.BlockSize);
    if (options.Append) writer->SetFileMode(foAppend);
    writer->SetKeepPartial(options.KeepPartial);
    return writer;
}

// A source with where its output goes, settled before anything starts.
struct TWorkItem {
    TSource Source;
    std::string Folder;       // the output folder ("" beside the source), ending in "/"
    std::string Destination;  // empty when the name is not a file to convert
    // A track of the cue sheet Source: cut from its image, or failed
    // without a run when the plan gave it a failure.
    std::optional<TCueTrackJob> Track;

    // The file decoded.
    const std::string& Input() const { return Track ? Track->Image : Source.Name; }
    int TrackNumber() const { return Track ? Track->Number : -1; }
    // How the report lines name it.
    std::string Shown() const {
        char track[24] = "";
        if (Track) std::snprintf(track, sizeof track, " track %02d", Track->Number);
        return QuoteName(Source.Name) + track;
    }
};

// The folders between the held output folder and an output, made as needed
// inside it whatever its name leads to now; the output folder itself is not,
// so that one that went away fails the files.
std::string MakeFolders(const THeldFolder& base, const std::string& relative) {
    for (std::size_t at = 0; at < relative.size();) {
        at = relative.find('/', at) + 1;
        const std::string path = relative.substr(0, at - 1);
        struct stat st {};
        if (::mkdirat(base.Handle(), path.c_str(), 0777) != 0 &&
            (errno != EEXIST || ::fstatat(base.Handle(), path.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)))
            return FailureText("Cannot create folder " + base.Path() + path,
                               std::strerror(errno != EEXIST ? errno : ENOTDIR));
    }
    return {};
}

bool Exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

// Converts one file of the batch; every conversion of the command line goes
// through here. Nothing when a stop came before it started.
std::optional<TFileResult> ConvertOneInput(const TWorkItem& item, std::size_t index, TSlot& slot,
                                           const TConvertOptions& options,
                                           const std::shared_ptr<const THeldFolder>& held,
                                           const TCoreBudget::TLease& cores, const std::function<bool()>& stopWanted) {
    const std::string& source = item.Input();
    if (item.Track && !item.Track->Failure.empty())
        return TFileResult{TFileResult::fsFailed, source, item.Destination, item.Track->Failure};
    // Whatever took the output folder's name is not looked at, let alone
    // written into.
    if (held && !item.Destination.empty()) {
        if (const std::string lost = held->LostReason(); !lost.empty())
            return TFileResult{TFileResult::fsFailed, source, item.Destination,
                               FailureText("Cannot create file " + item.Destination, lost)};
    }
    if (options.NoClobber && !item.Destination.empty() && Exists(item.Destination))
        return TFileResult{TFileResult::fsKept, source, item.Destination, "output exists"};
    if (!item.Destination.empty() && held && !item.Source.Relative.empty()) {
        const std::string failure = MakeFolders(*held, item.Source.Relative);
        if (!failure.empty()) return TFileResult{TFileResult::fsFailed, source, item.Destination, failure};
    }
    // Each file gets its own writer, so that its output depends on nothing
    // but its source; it runs on this thread, and so costs no thread of its own.
    const std::unique_ptr<TMeteredWaveOut> writer = MakeWriter(options);
    writer->SetHeldFolder(held);
    // An output that appears while this one is written is kept too.
    writer->SetNoReplace(options.NoClobber);
    const TSlotEntry entry(slot, *writer, index);
    // Shown first, then checked: an interrupt either sees this writer or this
    // check sees the interrupt.
    if (stopWanted()) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    TConversionSettings settings{&StandardDecoderTable(), item.Folder, true, stopWanted, options.Strict};
    settings.WriteTags = options.Tags;
    if (item.Track) settings = TrackSettings(std::move(settings), *item.Track, item.Destination);
    TFileResult result = ResultOf(ConvertFileOnCores(source, *writer, slot.Lock, settings, cores));
    result.Samples = writer->Samples();
    result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With --keep-partial the commit may have been a failed run's, which
    // stays a failure.
    if (result.Status == TFileResult::fsFailed && writer->OutputExisted() && !options.KeepPartial) {
        result.Status = TFileResult::fsKept;
        result.Message = "output exists";
    }
    if (item.Track && result.Status == TFileResult::fsConverted)
        result.Message = JoinNotes(item.Track->Note, result.Message);
    // The writer keeps sources IMA ADPCM cannot take as they are (more than
    // two channels or 16 bits, float samples) in PCM or float; the line says
    // so, beside a note of concealed damage.
    if (result.Status == TFileResult::fsConverted && options.Format == wtDVIADPCM && writer->WavType() != wtDVIADPCM) {
        const bool isFloat = writer->WavType() == wtIEEEFloat || writer->WavType() == wtExtIEEEFloat;
        result.Message = JoinNotes(std::string(isFloat ? "float" : "PCM") + ": IMA ADPCM takes 16-bit mono or stereo",
                                   result.Message);
    }
    return result;
}

// ConvertOneInput, reported under the name given: a track under its sheet.
std::optional<TFileResult> ConvertOne(const TWorkItem& item, std::size_t index, TSlot& slot,
                                      const TConvertOptions& options, const std::shared_ptr<const THeldFolder>& held,
                                      const TCoreBudget::TLease& cores, const std::function<bool()>& stopWanted) {
    std::optional<TFileResult> result = ConvertOneInput(item, index, slot, options, held, cores, stopWanted);
    if (result) {
        result->Source = item.Source.Name;
        result->Track = item.TrackNumber();
    }
    return result;
}

// The batch's work in bytes of its sources, by which the progress line
// estimates the time left: a long file weighs what it takes.
struct TBatchBytes {
    std::vector<std::int64_t> Sizes;  // of each work item
    std::int64_t Total = 0;
    std::atomic<std::int64_t> Done{0};
    // Files -n kept took no time; counted as done they would make the rest
    // look quick.
    std::atomic<std::int64_t> Dropped{0};

    void Ended(std::size_t item, TFileResult::TStatus status) {
        (status == TFileResult::fsKept ? Dropped : Done) += Sizes[item];
    }
};

// What the progress line shows: the oldest running file, and the share of
// the batch done.
TProgressView ProgressOf(std::vector<TSlot>& slots, const std::vector<TWorkItem>& items, const TBatchBytes& bytes) {
    TProgressView view;
    std::size_t oldest = items.size();
    double running = 0;
    for (TSlot& slot : slots) {
        std::lock_guard lock(slot.Lock);
        if (slot.Writer == nullptr) continue;
        running += static_cast<double>(bytes.Sizes[slot.Index]) * std::max(0, slot.Writer->Progress()) / 100;
        if (slot.Index >= oldest) continue;
        oldest = slot.Index;
        const TWorkItem& item = items[slot.Index];
        view.Name = item.Track ? item.Destination : item.Source.Name;
        view.Percent = slot.Writer->Progress();
        view.Speed = 0;
        const TAuInput* input = slot.Writer->Input();
        const std::int64_t rate = slot.Writer->BytesPerSecond();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - slot.Start).count();
        if (input != nullptr && rate > 0 && elapsed > 0)
            view.Speed = static_cast<double>(input->Position()) / static_cast<double>(rate) / elapsed;
    }
    const std::int64_t total = bytes.Total - bytes.Dropped;
    if (total > 0) view.BatchDone = (static_cast<double>(bytes.Done) + running) / static_cast<double>(total);
    return view;
}

int UsageError(const std::string& message);

int Convert(const TConvertOptions& options, const std::vector<TSource>& sources) {
    std::string folder = options.OutputDir;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    // Held for the whole run: every output goes into this folder or fails.
    std::shared_ptr<const THeldFolder> held;
    try {
        if (!folder.empty()) held = std::make_shared<THeldFolder>(folder);
    } catch (const EAuException&) {
        return UsageError("not an existing folder: " + options.OutputDir);
    }

    // Each sheet is read, and its images opened, before anything starts:
    // its tracks are outputs of the batch, and its images are not converted
    // whole when -r found both.
    std::vector<std::optional<TCuePlan>> plans(sources.size());
    std::vector<std::string> splitImages;
    std::size_t total = 0;
    for (std::size_t n = 0; n < sources.size(); ++n) {
        const TSource& source = sources[n];
        if (source.Failure.empty() && IsCueSheet(source.Name) && IsRegularFile(source.Name)) {
            plans[n] = PlanCueSplit(source.Name, options.CueEncoding);
            if (source.Walked) splitImages.insert(splitImages.end(), plans[n]->Images.begin(), plans[n]->Images.end());
            total += plans[n]->Failure.empty() ? plans[n]->Tracks.size() : 1;
        } else {
            ++total;
        }
    }
    const auto splitThroughASheet = [&](const TSource& source) {
        return source.Walked && source.Failure.empty() &&
               std::any_of(splitImages.begin(), splitImages.end(),
                           [&](const std::string& image) { return SameFile(image, source.Name); });
    };
    std::vector<bool> dropped(sources.size(), false);
    for (std::size_t n = 0; n < sources.size(); ++n) {
        const TSource& source = sources[n];
        if (plans[n]) continue;
        if (splitThroughASheet(source)) {
            dropped[n] = true;
            --total;
        } else if (options.Split && source.Failure.empty() && IsRegularFile(source.Name)) {
            // An image is split by its own sheet only where no sheet beside it does.
            plans[n] = PlanEmbeddedSplit(source.Name);
            if (plans[n] && plans[n]->Failure.empty()) total += plans[n]->Tracks.size() - 1;
        }
    }

    std::unique_ptr<TReporter> reporter;
    try {
        reporter = std::make_unique<TReporter>(options.Quiet, total, options.ReportFile);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "corvanel-convert: %s\n", EscapeControls(e.what()).c_str());
        return 2;
    }

    // Output names are settled before anything starts, so that which of two
    // colliding sources converts depends on the order of the names alone.
    std::vector<TWorkItem> items;
    std::vector<std::size_t> queue;
    std::map<std::string, std::size_t> owners;
    const auto settle = [&](TWorkItem& item) {
        const auto [owner, isNew] = owners.emplace(OutputIdentity(item.Destination), items.size());
        if (isNew) return true;
        reporter->Report({TFileResult::fsSkipped, item.Source.Name, item.Destination,
                          "same output as " + items[owner->second].Shown(), 0, 0, item.TrackNumber()});
        return false;
    };
    for (std::size_t n = 0; n < sources.size(); ++n) {
        const TSource& source = sources[n];
        if (dropped[n]) continue;
        TWorkItem item{source, folder.empty() ? std::string() : folder + source.Relative, {}, {}};
        if (plans[n]) {
            if (!plans[n]->Failure.empty()) {
                reporter->Report({TFileResult::fsFailed, source.Name, {}, plans[n]->Failure});
                continue;
            }
            // Beside the sheet without an output folder.
            if (item.Folder.empty()) {
                const std::size_t slash = source.Name.rfind('/');
                if (slash != std::string::npos) item.Folder = source.Name.substr(0, slash + 1);
            }
            for (const TCueTrackJob& job : plans[n]->Tracks) {
                TWorkItem track = item;
                track.Track = job;
                if (!job.FileName.empty()) {
                    track.Destination = track.Folder + job.FileName;
                    if (!settle(track)) continue;
                }
                queue.push_back(items.size());
                items.push_back(std::move(track));
            }
            continue;
        }
        if (!source.Failure.empty()) {
            reporter->Report({TFileResult::fsFailed, source.Name, {}, source.Failure});
            continue;
        }
        if (IsRegularFile(source.Name) && FindDecoder(StandardDecoderTable(), source.Name) != nullptr) {
            item.Destination = OutputNameFor(source.Name, item.Folder, true);
            if (!settle(item)) continue;
        }
        queue.push_back(items.size());
        items.push_back(std::move(item));
    }

    TBatchBytes bytes;
    bytes.Sizes.assign(items.size(), 0);
    for (const std::size_t n : queue) {
        std::error_code error;
        const TWorkItem& item = items[n];
        const std::uintmax_t size = item.Destination.empty() ? 0 : fs::file_size(item.Input(), error);
        bytes.Sizes[n] = error ? 0 : static_cast<std::int64_t>(size);
        // A track weighs its share of the image.
        if (item.Track && item.Track->ImageSamples > 0) {
            const std::int64_t end = item.Track->End < 0 ? item.Track->ImageSamples : item.Track->End;
            bytes.Sizes[n] = static_cast<std::int64_t>(static_cast<double>(bytes.Sizes[n]) *
                                                       static_cast<double>(end - item.Track->First) /
                                                       static_cast<double>(item.Track->ImageSamples));
        }
        bytes.Total += bytes.Sizes[n];
    }

    // Under an address-space limit, as many workers as fit it: a library
    // that meets the limit may end the program rather than fail a file.
    unsigned workers = WorkersWithinAddressSpace(
        options.Jobs != 0 ? options.Jobs : std::max(1u, std::thread::hardware_concurrency()));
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

    const std::function<bool()> stopWanted = [&] { return stopping.load(); };
    std::atomic<std::size_t> ended{0};
    auto work = [&](TSlot& slot) {
        for (std::size_t n = next++; n < queue.size() && !stopping; n = next++) {
            const TWorkItem& item = items[queue[n]];
            try {
                if (!item.Destination.empty() && !RoomForAWorker()) throw EAuException(kAddressSpaceShortText);
                // Fewer files left than workers: this one may take the idle
                // cores for segments of its own.
                const TCoreBudget::TLease lease = cores.Take(queue.size() - n);
                if (const auto result = ConvertOne(item, queue[n], slot, options, held, lease, stopWanted)) {
                    reporter->Report(*result);
                    bytes.Ended(queue[n], result->Status);
                    ++ended;
                }
            } catch (const std::exception& e) {
                // Out of threads or memory for this file, or its library is
                // missing: it fails, the rest go on.
                reporter->Report({TFileResult::fsFailed, item.Source.Name, item.Destination, e.what(), 0, 0,
                                  item.TrackNumber()});
                bytes.Ended(queue[n], TFileResult::fsFailed);
                ++ended;
            }
        }
    };

    // Fewer workers when the system grants fewer threads; none at all and the
    // files are converted on this thread.
    std::vector<TThread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        try {
            threads.emplace_back([&work, &slot = slots[w]] { work(slot); });
        } catch (const std::system_error&) {
            break;
        }
    }

    std::atomic<bool> finished{false};
    std::mutex waitLock;
    std::condition_variable wake;
    TThread progress;
    try {
        progress = TThread([&] {
            std::unique_lock lock(waitLock);
            while (!wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished.load(); }))
                reporter->Progress(ProgressOf(slots, items, bytes));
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
    // A signal that stopped nothing (it came after the last file ended)
    // leaves the batch's own status.
    const int signal = interrupts.Signal();
    const bool stopped = signal != 0 && (ended < queue.size() || reporter->Interrupted() > 0);
    reporter->Finish(stopped);
    if (stopped) return 128 + signal;
    return reporter->Success() ? 0 : 1;
}

// Whether what was printed reached standard output; says once why not. A
// full disk or a closed pipe must not pass for a complete listing.
bool OutputWritten() {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    std::fprintf(stderr, "corvanel-convert: cannot write the standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return false;
}

int Info(const std::vector<TSource>& sources) {
    TReporter reporter(false, sources.size(), {});
    bool printed = false;
    for (const TSource& source : sources) {
        // Cue sheets a folder gave are for conversions to split.
        if (source.Walked && IsCueSheet(source.Name)) continue;
        const std::optional<TJobReport> problem =
            source.Failure.empty() ? PrintFileInfo(source.Name, stdout, printed)
                                   : TJobReport{TJobReport::jrFailed, source.Name, {}, source.Failure};
        if (problem)
            reporter.Report(ResultOf(*problem));
        else
            printed = true;
        // The files after one that could not be printed would not be either.
        if (!OutputWritten()) return 1;
    }
    return reporter.Success() ? 0 : 1;
}

// A usage error: one line, and where to read more.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "corvanel-convert: %s\nTry 'corvanel-convert --help'.\n", EscapeControls(message).c_str());
    return 2;
}

int Run(int argc, char** argv) {
    const TParseResult parsed = ParseConvertOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.Error.empty()) return UsageError(parsed.Error);
    const TConvertOptions& options = parsed.Options;
    if (options.Help) {
        std::fputs(ConvertUsage().c_str(), stdout);
        return OutputWritten() ? 0 : 1;
    }
    if (options.Version) {
        std::printf("corvanel-convert %s\n", CORVANEL_VERSION);
        return OutputWritten() ? 0 : 1;
    }
    if (options.ListFormats) {
        PrintFormats(stdout);
        return OutputWritten() ? 0 : 1;
    }
    if (options.ListLibraries) {
        for (const std::string& soname : BoundSonames()) std::printf("%s\n", soname.c_str());
        return OutputWritten() ? 0 : 1;
    }
    if (!options.OutputDir.empty() && !IsFolder(options.OutputDir))
        return UsageError("not an existing folder: " + options.OutputDir);
    if (options.Info && !options.ReportFile.empty()) return UsageError("--report describes conversions, and --info converts nothing");

    // Every name is known before the first file starts: the collisions and
    // the count of files depend on all of them.
    std::vector<std::string> names = options.Files;
    try {
        for (const std::string& list : options.FilesFrom) {
            std::vector<std::string> listed = ReadNameList(list, options.NullSeparated);
            names.insert(names.end(), listed.begin(), listed.end());
        }
    } catch (const std::runtime_error& e) {
        return UsageError(e.what());
    }
    const std::vector<TSource> sources = GatherSources(names, options.Recursive);
    return options.Info ? Info(sources) : Convert(options, sources);
}

}  // namespace
}  // namespace corvanel

int main(int argc, char** argv) {
    corvanel::FitMallocArenasToLimit();
    corvanel::PrepareProcess();
    corvanel::BindCodecLibraries();
    const int status = corvanel::Run(argc, argv);
    corvanel::ReleaseCodecLibraries();
    corvanel::EndProcess(status);
}
