#pragma once

// Drives one decoder input over the fuzzer's bytes the way the WAV writer
// does: BeginRead, the format getters, ReadData until nothing comes, EndRead;
// sometimes a second run that starts at a sample. The request sizes and the
// second run's range come from a hash of the bytes, so that an input found
// by the fuzzer replays the same calls. A failure the input reports by
// exception is an expected outcome; anything else that goes wrong (a crash, a
// sanitizer report, another exception, a broken promise of the data
// contract) aborts the run as a finding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuInput.h"
#include "audio/core/Stream.h"
#include "tests/fuzz/FuzzFile.h"

namespace corvanel::fuzz {

// Bounds that keep one input fast whatever it declares.
inline constexpr int kMaxReadCalls = 256;
inline constexpr std::int64_t kMaxDecodedBytes = 2 << 20;

// Where the input reads the bytes from.
enum class TSource {
    Attached,  // a memory stream given through AttachStream
    Named,     // a file opened by name
    Either,    // one of the two, chosen by the hash
};

// splitmix64: a small generator fed from a hash of the input.
class TChoices {
public:
    TChoices(const std::uint8_t* data, std::size_t size) : State(size) {
        for (std::size_t i = 0; i < size; ++i) State = (State ^ data[i]) * 0x100000001B3ull;
    }
    std::uint64_t Next() {
        std::uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A request size: mostly odd small and block-sized ones, sometimes large.
    std::uint32_t Request() {
        static constexpr std::array<std::uint32_t, 8> kSizes = {1, 3, 7, 4095, 4096, 12289, 65536, 1u << 20};
        const std::uint64_t r = Next();
        return (r & 3) == 0 ? 1 + static_cast<std::uint32_t>((r >> 8) % 20000) : kSizes[(r >> 2) % kSizes.size()];
    }

private:
    std::uint64_t State;
};

[[noreturn]] inline void Finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

// Runs `action`, treating EAuException and the decoder's own exception types
// as an outcome; anything else escapes to the fuzzer.
template <class... Expected>
struct TExpectedFailures;

template <>
struct TExpectedFailures<> {
    template <class F>
    static bool Run(F&& action) {
        try {
            action();
            return true;
        } catch (const EAuException&) {
            return false;
        }
    }
};

template <class First, class... Rest>
struct TExpectedFailures<First, Rest...> {
    template <class F>
    static bool Run(F&& action) {
        try {
            return TExpectedFailures<Rest...>::Run(action);
        } catch (const First&) {
            return false;
        }
    }
};

// Reads one run to its end or to the bounds; the delivered bytes are read so
// that a stale or short buffer shows up under the address sanitizer.
inline void ReadRun(TAuInput& input, TChoices& choices) {
    input.BeginRead();
    (void)input.BitsPerSample();
    (void)input.Channels();
    (void)input.SampleRate();
    if (input.StartFailure().empty() && (input.FrameBytes() == 0 || input.SampleRate() == 0))
        Finding("a run started without a usable format");
    std::int64_t total = 0;
    volatile std::uint8_t sink = 0;
    for (int call = 0; call < kMaxReadCalls && total < kMaxDecodedBytes; ++call) {
        const std::uint8_t* buffer = nullptr;
        const std::uint32_t wanted = choices.Request();
        std::uint32_t bytes = wanted;
        input.ReadData(buffer, bytes);
        if (bytes == 0) break;
        if (bytes > wanted) Finding("ReadData answered more bytes than requested");
        if (buffer == nullptr) Finding("ReadData answered bytes without a buffer");
        std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i < bytes; ++i) sum = static_cast<std::uint8_t>(sum + buffer[i]);
        sink = sink + sum;
        total += bytes;
        if (input.Size() > 0 && input.Position() > input.Size()) Finding("a run delivered more than Size");
    }
    (void)sink;
    input.EndRead();
}

// The whole cycle over `data` for a fresh TInput, which lives inside the
// stream and the file it reads.
template <class TInput, class... Expected>
void FuzzInput(const std::uint8_t* data, std::size_t size, TSource source) {
    TChoices choices(data, size);
    if (source == TSource::Either) source = (choices.Next() & 1) ? TSource::Attached : TSource::Named;
    TMemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    TMemFile file(data, size);
    TInput input;
    if (source == TSource::Attached)
        input.AttachStream(&stream);
    else
        input.SetFileName("/proc/self/fd/" + std::to_string(file.Get()));

    const auto guarded = [&](auto&& action) {
        // A failure inside a run leaves it open; the writer ends it this way.
        if (!TExpectedFailures<Expected...>::Run(action)) input.AbortInput();
    };
    guarded([&] {
        (void)input.TotalSamples();
        (void)input.TotalTime();
    });
    guarded([&] { ReadRun(input, choices); });
    // A second run from a sample inside the source (and sometimes to one),
    // which makes the decoder seek when it can.
    if (choices.Next() & 1) {
        guarded([&] {
            const std::int64_t samples = input.TotalSamples();
            const std::int64_t start = samples > 0 ? static_cast<std::int64_t>(choices.Next() % (samples + 1)) : 1;
            input.Seek(start);
            if (choices.Next() & 1) input.SetEndSample(start + static_cast<std::int64_t>(choices.Next() % 100000));
            ReadRun(input, choices);
        });
    }
}

}  // namespace corvanel::fuzz
