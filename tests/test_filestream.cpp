// File streams by mode word, the sharing rules between openers, and the file
// output base.
#include <gtest/gtest.h>

#include "audio/core/AuException.h"
#include "audio/core/AuFileOut.h"
#include "audio/core/AuFileStream.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOutput.h"

namespace corvanel::test {
namespace {

// The mode words the program's own openers use.
constexpr std::uint16_t kAppend = TAuFileStream::fmOpenReadWrite | TAuFileStream::fmShareExclusive;
// Shares nothing with a later opener that wants to write, yet two streams in this mode can be open
// together, as the table below pins down.
constexpr std::uint16_t kExclusiveRead = TAuFileStream::fmOpenRead | TAuFileStream::fmShareExclusive;
constexpr std::uint16_t kSharedRead = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyWrite;
constexpr std::uint16_t kWideRead = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;


// Opens the file and closes it again before returning, so no second stream outlives the call. An
// empty result means the open succeeded; with fmCreate that success also leaves the file empty.
// Exceptions other than EAuException pass through and fail the test.
std::string FailureOf(const std::string& name, std::uint16_t mode) {
    try {
        TAuFileStream stream(name, mode);
    } catch (const EAuException& e) {
        return e.what();
    }
    return {};
}

TEST(FileStream, CreateEmptiesAnExistingFileAndReadsBackWhatItWrote) {
    TTempDir dir;
    WriteFileBytes(dir / "a.bin", {1, 2, 3, 4, 5});
    {
        TAuFileStream stream(dir / "a.bin", TAuFileStream::fmCreate);
        EXPECT_EQ(stream.Size(), 0);
        const std::uint8_t data[] = {9, 8, 7};
        stream.WriteBuffer(data, 3);
        // The write left the position at 3, so without going back the read would start at the end
        // of the data.
        EXPECT_EQ(stream.Seek(0, TSeekOrigin::soBeginning), 0);
        std::uint8_t back[3] = {};
        stream.ReadBuffer(back, 3);
        EXPECT_EQ(back[2], 7);
    }
    // Read through a separate path once the inner block has closed the stream, so this checks the
    // bytes on disk.
    EXPECT_EQ(ReadFileBytes(dir / "a.bin"), (std::vector<std::uint8_t>{9, 8, 7}));
}

TEST(FileStream, FailuresNameTheFile) {
    TTempDir dir;
    const std::string noFolder = dir / "missing/out.wav";
    const std::string noFile = dir / "none.flac";
    EXPECT_EQ(FailureOf(noFolder, TAuFileStream::fmCreate), "Cannot create file " + noFolder);
    EXPECT_EQ(FailureOf(noFile, kWideRead), "Cannot open file " + noFile);
    // Appending does not create a missing file: it fails with the wording of an open, not of a
    // creation.
    EXPECT_EQ(FailureOf(noFile, kAppend), "Cannot open file " + noFile);
}

struct SharingCase {
    const char* Name;
    std::uint16_t Holder;   // mode of the stream already open
    std::uint16_t Opener;   // mode of the second stream
    bool OpenerSucceeds;
};

class Sharing : public testing::TestWithParam<SharingCase> {};

// The holder stays open to the end of the test, so the second open meets a live stream and the
// holder's size can be read afterwards.
TEST_P(Sharing, ASecondOpenerIsAdmittedByTheGrantsOfBoth) {
    const SharingCase c = GetParam();
    TTempDir dir;
    const std::string name = dir / "shared.wav";
    WriteFileBytes(name, {1, 2, 3, 4});
    TAuFileStream holder(name, c.Holder);
    const std::string failure = FailureOf(name, c.Opener);
    if (c.OpenerSucceeds) {
        EXPECT_EQ(failure, "");
    } else {
        const char* verb = c.Opener == TAuFileStream::fmCreate ? "Cannot create file " : "Cannot open file ";
        EXPECT_EQ(failure, verb + name);
    }
    // A refused creation must not have emptied the holder's file.
    const bool emptied = c.Holder == TAuFileStream::fmCreate ||
                         (c.OpenerSucceeds && c.Opener == TAuFileStream::fmCreate);
    // The size is read through the holder. With a kWideRead holder and an admitted fmCreate the 4
    // bytes become 0; with a kSharedRead holder the creation is refused and 4 remain.
    EXPECT_EQ(holder.Size(), emptied ? 0 : 4);
}

// Each row gives the holder's mode first, then the opener's. Readers admit each other whatever
// they share, while a creation gets in only beside kWideRead. A kWideRead opener is still refused
// by a writer, since the holder's mode counts too. The names become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Sharing,
    testing::Values(SharingCase{"append_while_writer_holds", TAuFileStream::fmCreate, kAppend, false},
                    SharingCase{"create_while_writer_holds", TAuFileStream::fmCreate, TAuFileStream::fmCreate, false},
                    SharingCase{"read_while_writer_holds", TAuFileStream::fmCreate, kWideRead, false},
                    SharingCase{"create_while_appender_holds", kAppend, TAuFileStream::fmCreate, false},
                    SharingCase{"create_while_reader_shares_read", kSharedRead, TAuFileStream::fmCreate, false},
                    SharingCase{"two_readers_sharing_read", kSharedRead, kSharedRead, true},
                    SharingCase{"two_readers_granting_nothing", kExclusiveRead, kExclusiveRead, true},
                    SharingCase{"create_while_exclusive_reader_holds", kExclusiveRead, TAuFileStream::fmCreate, false},
                    SharingCase{"exclusive_reader_while_writer_holds", TAuFileStream::fmCreate, kExclusiveRead, false},
                    SharingCase{"reader_beside_wide_reader", kWideRead, kWideRead, true},
                    SharingCase{"writer_beside_wide_reader", kWideRead, TAuFileStream::fmCreate, true}),
    [](const auto& info) { return info.param.Name; });

TEST(FileStream, ReleasingTheHolderLetsTheNextOpenerIn) {
    TTempDir dir;
    const std::string name = dir / "x.wav";
    { TAuFileStream writer(name, TAuFileStream::fmCreate); }
    // The same mode is refused while the writer is open; here its block has ended, leaving an
    // existing file to append to.
    EXPECT_NO_THROW(TAuFileStream(name, kAppend));
}

TEST(FileOut, APlainFileOutputStaysInRewriteMode) {
    TTestOut out;
    EXPECT_EQ(out.FileMode(), foRewrite);
    out.SetFileMode(foAppend);
    // The request for foAppend is ignored without an exception.
    EXPECT_EQ(out.FileMode(), foRewrite);
    out.SetFileName("/tmp/\xe6\x9b\xb2.wav");
    EXPECT_EQ(out.FileName(), "/tmp/\xe6\x9b\xb2.wav");
    // The narrow name is taken as UTF-8: the bytes E6 9B B2 become the single unit U+66F2.
    EXPECT_EQ(out.WideFileName(), u"/tmp/\u66f2.wav");
}

}  // namespace
}  // namespace corvanel::test
