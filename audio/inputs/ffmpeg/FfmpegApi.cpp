#include "audio/inputs/ffmpeg/FfmpegApi.h"

#include <atomic>
#include <string_view>
#include <cstdio>
#include <mutex>
#include <cstdlib>

#include "audio/core/LibraryBinding.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace corvanel::ff {
namespace {

// Some demuxers size a block by a header field before reading what it holds
// (the Monkey's Audio seek table, an APEv2 tag's binary item), so a few bytes
// of a damaged file could ask for gigabytes. No stream these inputs read
// needs a single block anywhere near this; a larger request fails as ENOMEM.
constexpr std::size_t kMaxAllocationBytes = 64 << 20;

// The sonames of the major versions the program was compiled against.
#define CORVANEL_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)
#define CORVANEL_FF_NAME(name) #name,

// FFmpeg fills tables and registries once per process and keeps them in its
// globals, so it is never unmapped.
constexpr auto kResident = TLibraryBinding::TUnload::Never;

constexpr const char* AvUtilNames[] = {CORVANEL_AVUTIL_ENTRIES(CORVANEL_FF_NAME)};
constexpr const char* SwResampleNames[] = {CORVANEL_SWRESAMPLE_ENTRIES(CORVANEL_FF_NAME)};
constexpr const char* AvCodecNames[] = {CORVANEL_AVCODEC_ENTRIES(CORVANEL_FF_NAME)};
constexpr const char* AvFormatNames[] = {CORVANEL_AVFORMAT_ENTRIES(CORVANEL_FF_NAME)};

struct TBindings {
    TLibraryBinding AvUtil{CORVANEL_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR), AvUtilNames, kResident};
    TLibraryBinding SwResample{CORVANEL_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR), SwResampleNames, kResident};
    TLibraryBinding AvCodec{CORVANEL_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR), AvCodecNames, kResident};
    TLibraryBinding AvFormat{CORVANEL_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR), AvFormatNames, kResident};
};

// Copies one library's slots into the table in list order; false when the
// library did not load or lacks an entry point.
class TSlotFiller {
public:
    explicit TSlotFiller(TLibraryBinding& library) : Library(library), Ok(library.Load()) {}

    template <typename Fn>
    void Fill(Fn*& slot) {
        void* p = Ok ? Library.Slot(Next) : nullptr;
        ++Next;
        if (p == nullptr) Ok = false;
        slot = reinterpret_cast<Fn*>(p);
    }
    bool Complete() const { return Ok; }

private:
    TLibraryBinding& Library;
    bool Ok;
    std::size_t Next = 0;
};

#define CORVANEL_FF_FILL(name) filler.Fill(api.name);
#define CORVANEL_FF_BIND(library, ENTRIES)        \
    {                                             \
        TSlotFiller filler(libraries.library);    \
        ENTRIES(CORVANEL_FF_FILL)                 \
        complete = complete && filler.Complete(); \
    }

TBindings& Libraries() {
    static TBindings libraries;
    return libraries;
}

TFfmpegApi& Slots() {
    static TFfmpegApi api;
    return api;
}

const TFfmpegApi* BindCodecs() {
    TBindings& libraries = Libraries();
    TFfmpegApi& api = Slots();
    bool complete = true;
    CORVANEL_FF_BIND(AvUtil, CORVANEL_AVUTIL_ENTRIES)
    CORVANEL_FF_BIND(SwResample, CORVANEL_SWRESAMPLE_ENTRIES)
    CORVANEL_FF_BIND(AvCodec, CORVANEL_AVCODEC_ENTRIES)
    if (!complete) return nullptr;
    // Damaged input is reported through results; the program writes no log.
    api.av_log_set_level(AV_LOG_QUIET);
    api.av_max_alloc(kMaxAllocationBytes);
    return &api;
}

const TFfmpegApi* BindContainers() {
    TBindings& libraries = Libraries();
    TFfmpegApi& api = Slots();
    bool complete = true;
    CORVANEL_FF_BIND(AvFormat, CORVANEL_AVFORMAT_ENTRIES)
#undef CORVANEL_FF_BIND
#undef CORVANEL_FF_FILL
    return complete ? &api : nullptr;
}

// One tier of bindings: bound once, by the first caller that needs it. A
// load that failed (a descriptor or memory limit reached for a while) is
// tried again by the next file instead of being remembered.
std::mutex BindLock;

const TFfmpegApi* Bound(std::atomic<const TFfmpegApi*>& tier, const TFfmpegApi* (*bind)()) {
    if (const TFfmpegApi* bound = tier.load(std::memory_order_acquire)) return bound;
    std::lock_guard guard(BindLock);
    if (tier.load(std::memory_order_relaxed) == nullptr) tier.store(bind(), std::memory_order_release);
    return tier.load(std::memory_order_relaxed);
}

std::atomic<const TFfmpegApi*> CodecTier{nullptr};
std::atomic<const TFfmpegApi*> ContainerTier{nullptr};

}  // namespace

const TFfmpegApi* Ffmpeg() {
    return Bound(CodecTier, BindCodecs);
}

const TFfmpegApi* FfmpegContainers() {
    if (Ffmpeg() == nullptr) return nullptr;
    return Bound(ContainerTier, BindContainers);
}

std::vector<std::string> LibraryNames() {
    const TBindings& libraries = Libraries();
    std::vector<std::string> names;
    for (const TLibraryBinding* library :
         {&libraries.AvUtil, &libraries.SwResample, &libraries.AvCodec, &libraries.AvFormat})
        names.push_back(library->FileName());
    return names;
}

const TFfmpegApi& Av() {
    const TFfmpegApi* api = Ffmpeg();
    // Unreachable: every caller holds an object that only exists once the
    // libraries were bound.
    if (api == nullptr) std::abort();
    return *api;
}

std::string LoaderReason() {
    constexpr std::string_view kCannotOpen = "cannot open shared object file: ";
    // The last load of the bindings, made by whichever file's thread came
    // first, not necessarily this one.
    std::lock_guard guard(BindLock);
    const TBindings& libraries = Libraries();
    for (const TLibraryBinding* library :
         {&libraries.AvUtil, &libraries.SwResample, &libraries.AvCodec, &libraries.AvFormat}) {
        const std::string_view text(library->LoadError());
        const std::size_t at = text.rfind(kCannotOpen);
        if (at != std::string_view::npos) return std::string(text.substr(at + kCannotOpen.size()));
    }
    return {};
}

const char* ErrorText(int averror, char (&text)[AV_ERROR_MAX_STRING_SIZE]) {
    const TFfmpegApi* api = Ffmpeg();
    if (averror == kErrorLibraryMissing || api == nullptr) {
        std::snprintf(text, sizeof text, "%s", LibraryMissingText);
    } else {
        api->av_strerror(averror, text, sizeof text);
    }
    return text;
}

}  // namespace corvanel::ff
