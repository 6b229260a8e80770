// The base library the audio core and the decoder modules share: handle
// streams, the FFmpeg demuxer reading through the project's streams, and
// binding tables.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/core/LibraryBinding.h"
#include "audio/core/Stream.h"
#include "audio/inputs/ModulePath.h"
#include "audio/inputs/TTAIn.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "audio/inputs/tta/TtaApi.h"
#include "support/DecoderTesting.h"
#include "support/PlatformTesting.h"

// Declared only to be named in a binding table: no library exports it.
extern "C" int corvanel_test_absent_export(int);

namespace corvanel {
namespace {

using test::PlatformFixture;
using test::SourcePcm;

// F_GETFD only asks for the descriptor's flags, so the probe moves no offset and changes nothing;
// on a closed number it fails with -1.
bool DescriptorOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Each pass opens its own descriptor, lets a stream's scope end over it, and then asks the kernel
// whether the number is still open.
TEST(HandleStream, ClosesOnlyADescriptorItOwns) {
    struct TCase {
        THandleOwnership Ownership;
        bool OpenAfterwards;
    };
    for (const TCase c : {TCase{THandleOwnership::hoOwned, false}, TCase{THandleOwnership::hoBorrowed, true}}) {
        const int fd = ::open(PlatformFixture("tta8m.tta").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        { THandleStream stream(fd, c.Ownership); }
        // Nothing may open a descriptor between the end of the stream's scope and this check: the
        // kernel hands out the lowest free number, so a closed one could look open again.
        EXPECT_EQ(DescriptorOpen(fd), c.OpenAfterwards);
        // A borrowed descriptor outlives its stream, so the test closes it here itself.
        if (DescriptorOpen(fd)) ::close(fd);
    }
}

TEST(HandleStream, ReadsAtTheDescriptorsPositionAndSizingLeavesItThere) {
    const std::string path = PlatformFixture("tta8m.tta");
    const std::vector<std::uint8_t> file = test::FixtureBytes("platform/tta8m.tta");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A start other than zero tells a stream that reads from the descriptor's own offset apart
    // from one that rewinds first.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    THandleStream stream(fd, THandleOwnership::hoBorrowed);
    // The size is the whole file's, not what remains after offset 5. It is asked for before the
    // read, so a sizing that moved the offset would show in the bytes compared below.
    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(file.size()));
    std::uint8_t bytes[4] = {};
    ASSERT_EQ(stream.Read(bytes, sizeof bytes), 4);
    EXPECT_EQ(std::memcmp(bytes, file.data() + 5, 4), 0);
    // Started at 5 and read 4 bytes, so the position is 9, counted from the file's start and not
    // from where the stream took over.
    EXPECT_EQ(stream.Position(), 9);
    ::close(fd);
}

TEST(HandleStream, APipeHasNoSize) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    THandleStream reader(ends[0]);
    THandleStream writer(ends[1]);
    // A pipe cannot seek, so there is no end to measure; -1 keeps that apart from 0, the size of
    // an empty file.
    EXPECT_EQ(reader.Size(), -1);
    EXPECT_EQ(reader.Seek(0, TSeekOrigin::soBeginning), -1);
}

// A memory stream whose reads fail by throwing once `limit` bytes were read.
class TThrowingStream : public TMemoryStream {
public:
    TThrowingStream(std::vector<std::uint8_t> data, std::int64_t limit)
        : TMemoryStream(std::move(data)), Limit(limit) {}
    // A read that would cross the limit is shortened to end on it, and the one after it throws.
    // With a limit of 20, a request for 16 bytes at position 12 gives 8, and the next request
    // throws at position 20. A limit of 0 throws on the first read.
    std::int64_t Read(void* buffer, std::int64_t count) override {
        if (Position() >= Limit) throw EAuException("Stream read error");
        return TMemoryStream::Read(buffer, std::min(count, Limit - Position()));
    }

private:
    std::int64_t Limit;
};

// Decodes every frame of the first audio stream as 16-bit PCM bytes; the
// last result of TFfSource::Next (AVERROR_EOF at a clean end).
int DecodeAll(TStream& bytes, const char* format, std::vector<std::uint8_t>& pcm) {
    // A negative result from opening or selecting is returned as it is, with pcm untouched. Once
    // decoding has begun, pcm keeps the frames appended before a failure, so callers can look at
    // both the result and the bytes.
    std::unique_ptr<ff::TFfSource> source;
    int r = ff::TFfSource::Open(bytes, format, source);
    if (r < 0) return r;
    if (source->AudioStreamCount() == 0) return AVERROR_INVALIDDATA;
    r = source->Select(0);
    if (r < 0) return r;
    ff::TFrameView view;
    while ((r = source->Next(view)) == 0) {
        const int channels = view.Frame->ch_layout.nb_channels;
        const std::size_t at = pcm.size();
        // Two bytes for each sample of each channel: 100 samples in stereo add 400 bytes. The old
        // size is kept as an offset and not as a pointer, because the resize may move the buffer.
        pcm.resize(at + static_cast<std::size_t>(view.Count) * static_cast<std::size_t>(channels) * 2);
        if (!ff::FrameToPcm(view, 16, pcm.data() + at)) return AVERROR_INVALIDDATA;
    }
    // The loop runs while Next gives 0, so this is the nonzero result that ended it, either the
    // end of the data or an error.
    return r;
}

TEST(FfmpegOverStreams, AMemoryStreamAndAFileDecodeToTheSourcePcm) {
    if (ff::Ffmpeg() == nullptr) GTEST_SKIP() << ff::LibraryMissingText;
    const std::vector<std::uint8_t> expected = SourcePcm(PlatformFixture("src16s.wav"));
    ASSERT_FALSE(expected.empty());

    TMemoryStream memory(test::FixtureBytes("platform/tta16s.tta"));
    std::vector<std::uint8_t> fromMemory;
    // The end-of-file result is checked as well as the bytes, since an error after the last frame
    // would leave the same PCM behind.
    EXPECT_EQ(DecodeAll(memory, "tta", fromMemory), AVERROR_EOF);
    EXPECT_EQ(fromMemory, expected);

    const int fd = ::open(PlatformFixture("tta16s.tta").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    THandleStream file(fd);
    std::vector<std::uint8_t> fromFile;
    EXPECT_EQ(DecodeAll(file, "tta", fromFile), AVERROR_EOF);
    EXPECT_EQ(fromFile, expected);
}

// FFmpeg calls back into the stream from C code, through which an exception must not unwind. The
// failure has to come out as a negative result instead.
TEST(FfmpegOverStreams, AStreamThatThrowsEndsTheDataWithoutAnExceptionEscaping) {
    if (ff::Ffmpeg() == nullptr) GTEST_SKIP() << ff::LibraryMissingText;
    const std::vector<std::uint8_t> file = test::FixtureBytes("platform/tta16s.tta");
    // Throwing in the header, and part way through the audio.
    for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{20}, static_cast<std::int64_t>(file.size() / 2)}) {
        SCOPED_TRACE(limit);
        TThrowingStream stream(file, limit);
        std::vector<std::uint8_t> pcm;
        // Starting from 0 makes the check for a negative result fail too, should an exception skip
        // the assignment.
        int r = 0;
        EXPECT_NO_THROW(r = DecodeAll(stream, "tta", pcm));
        EXPECT_LT(r, 0);
        // Frames decoded before the throw may be there, but never the full length, or the limit
        // was not reached and the case tested nothing.
        EXPECT_LT(pcm.size(), SourcePcm(PlatformFixture("src16s.wav")).size());
    }
}

// Entries of the program's own TTA module, whose declarations carry no
// attributes, around one that it does not export.
#define CORVANEL_TEST_ENTRIES(X)                   \
    X(slotCreate, TTADecoder_Open)               \
    X(slotAbsent, corvanel_test_absent_export)   \
    X(slotGetFormat, TTADecoder_GetFormat)       \
    X(slotDestroy, TTADecoder_Close)
// The absent name stands between exported ones, so a table that dropped it or shifted its
// neighbours would give the later slots the wrong function.
CORVANEL_BINDING_TABLE(TTestEntries, CORVANEL_TEST_ENTRIES);
using enum TTestEntries::TSlot;

// Callers have to name Fn: the slots are plain enumerators, from which it cannot be deduced, and
// with it named the enumerator converts to the typed slot.
template <typename Fn>
Fn* Call(const TLibraryBinding& library, TTypedSlot<TTestEntries, Fn> slot) {
    return library.Entry<Fn>(slot);
}

TEST(BindingTable, EachSlotHoldsTheFunctionItNamesAndAMissingOneFailsByName) {
    EXPECT_STREQ(TTestEntries::Names[slotAbsent], "corvanel_test_absent_export");
    const std::string module = ModuleFilePath(TTAModuleName);
    TLibraryBinding library(module, TTestEntries::Names);
    ASSERT_TRUE(library.Load());

    const std::vector<std::uint8_t> file = test::FixtureBytes("platform/tta16s.tta");
    // Confirms the TTA1 layout that the sample rate check below relies on when it reads the file's
    // bytes directly.
    ASSERT_EQ(std::string(file.begin(), file.begin() + 4), "TTA1");
    THandleStream stream(::open(PlatformFixture("tta16s.tta").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(stream.Handle(), 0);
    // The lambdas capture nothing, so they convert to plain function pointers; the stream reaches
    // them through the first argument. The table holds only its address, so the stream must
    // outlive the decoder.
    const TModuleStream callbacks{
        &stream, [](void* s, void* b, std::int64_t n, int*) { return static_cast<TStream*>(s)->Read(b, n); },
        [](void* s, std::int64_t at, int*) { return static_cast<TStream*>(s)->Seek(at, TSeekOrigin::soBeginning); },
        [](void* s, int*) { return static_cast<TStream*>(s)->Position(); },
        [](void* s, int*) { return static_cast<TStream*>(s)->Size(); }};
    TModuleError error{};
    TModuleHandle decoder = nullptr;
    ASSERT_EQ(Call<TModuleOpenFn>(library, slotCreate)(&callbacks, &decoder, &error), mcOk) << error.Message;
    TModuleFormat format{};
    EXPECT_EQ(Call<TModuleGetFormatFn>(library, slotGetFormat)(decoder, &format, &error), mcOk) << error.Message;
    // In a TTA1 header the rate follows the 4-byte signature and three 16-bit fields, 4 + 2 + 2 +
    // 2 = 10, and is little-endian.
    EXPECT_EQ(static_cast<std::uint32_t>(format.SampleRate), bytes::GetLE32(file.data() + 10));
    // Closed by hand while the stream and the library, both locals of this test, are still alive.
    Call<TModuleCloseFn>(library, slotDestroy)(decoder);

    // Slot shows a missing entry as null without throwing, while Entry, reached through Call
    // below, throws.
    EXPECT_EQ(library.Slot(slotAbsent), nullptr);
    try {
        Call<decltype(corvanel_test_absent_export)>(library, slotAbsent);
        ADD_FAILURE() << "a missing entry point was handed out";
    } catch (const EAuException& e) {
        EXPECT_EQ(std::string(e.what()), "Entry point corvanel_test_absent_export is missing in " + module);
    }
}

TEST(BindingTable, ALibraryThatCannotLoadEmptiesEverySlotAndSaysSo) {
    TLibraryBinding library(ModuleFilePath(TTAModuleName), TTestEntries::Names);
    ASSERT_TRUE(library.Load());
    // The good load before this one matters: it filled the slots, so finding them null afterwards
    // shows that the failed load emptied them.
    EXPECT_FALSE(library.Load("libcorvanel-no-such-library.so"));
    for (std::size_t slot = 0; slot < library.SlotCount(); ++slot) EXPECT_EQ(library.Slot(slot), nullptr);
    try {
        library.RequireLoaded();
        ADD_FAILURE() << "an unloaded library passed";
    } catch (const EAuException& e) {
        // The message names the library tried last, not the module given to the constructor.
        EXPECT_STREQ(e.what(), "libcorvanel-no-such-library.so library could not be loaded.");
    }
}

// The loader keeps its message for the calling thread only, until that
// thread's next call: the binding keeps it for every thread, so that a file
// whose thread did not make the load can still say why it failed.
TEST(BindingTable, AFailedLoadKeepsTheLoadersReasonForEveryThread) {
    TLibraryBinding library(ModuleFilePath(TTAModuleName), TTestEntries::Names);
    ::dlerror();  // whatever an earlier test left on this thread
    // The load fails on another thread, where the loader leaves its message; the join ends that
    // thread before this one reads the binding.
    std::thread([&] { EXPECT_FALSE(library.Load("libcorvanel-no-such-library.so")); }).join();
    // This thread has no message of the loader's to read.
    EXPECT_EQ(::dlerror(), nullptr);
    // This is the loader's own wording, compared whole.
    EXPECT_EQ(library.LoadError(),
              "libcorvanel-no-such-library.so: cannot open shared object file: No such file or directory");
    // Load without a name goes back to the module given to the constructor, not to the name that
    // just failed, and its success clears the kept reason.
    ASSERT_TRUE(library.Load());
    EXPECT_EQ(library.LoadError(), "");
}

}  // namespace
}  // namespace corvanel
