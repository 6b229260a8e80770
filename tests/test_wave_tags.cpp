// test-layer: app
// The source's tags in the output WAV file (--tags): the key mapping and the
// chunk builders as pure functions, then the real program's files read back
// by readers of their own (ffprobe, mutagen, exiftool, libsndfile).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/tags/TagFields.h"
#include "audio/wave/WaveHeader.h"
#include "audio/wave/WaveTagChunks.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

TBytes Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

TBytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TTagFields Fields(std::initializer_list<std::pair<TTagField, std::string>> values) {
    TTagFields f;
    for (const auto& [field, text] : values) f[static_cast<std::size_t>(field)] = text;
    return f;
}

// ---- the key mapping -----------------------------------------------------------

TEST(TagFields, EachFormatsNamesMapToTheirFieldIgnoringCase) {
    const struct {
        const char* Key;
        std::optional<TTagField> Field;
    } cases[] = {
        // Vorbis comments
        {"TITLE", TTagField::Title}, {"ARTIST", TTagField::Artist}, {"ALBUM", TTagField::Album},
        {"DATE", TTagField::Date}, {"TRACKNUMBER", TTagField::Track}, {"GENRE", TTagField::Genre},
        {"COMMENT", TTagField::Comment}, {"tracknumber", TTagField::Track},
        // APEv2 and ID3v1
        {"Title", TTagField::Title}, {"Year", TTagField::Date}, {"Track", TTagField::Track},
        {"year", TTagField::Date}, {"comment", TTagField::Comment},
        // ID3v2 frames
        {"TIT2", TTagField::Title}, {"TPE1", TTagField::Artist}, {"TALB", TTagField::Album},
        {"TYER", TTagField::Date}, {"TDRC", TTagField::Date}, {"TRCK", TTagField::Track},
        {"TCON", TTagField::Genre}, {"COMM", TTagField::Comment}, {"tit2", TTagField::Title},
        // MP4
        {"date", TTagField::Date}, {"track", TTagField::Track}, {"genre", TTagField::Genre},
        // not carried
        {"album_artist", std::nullopt}, {"TPE2", std::nullopt}, {"DISCNUMBER", std::nullopt},
        {"TITL", std::nullopt}, {"", std::nullopt}, {"TITLE ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TagFieldOf(c.Key), c.Field) << c.Key;
}

TEST(TagFields, TheFirstNonEmptyTextOfAFieldWinsAndOtherKeysAreLeftOut) {
    const TTagFields f = TagFieldsOf({{"ARTIST", ""},
                                      {"artist", "First"},
                                      {"TPE1", "Second"},
                                      {"album_artist", "Not a field"},
                                      {"TITLE", "T"},
                                      {"DATE", "2004"}});
    EXPECT_EQ(f, Fields({{TTagField::Artist, "First"}, {TTagField::Title, "T"}, {TTagField::Date, "2004"}}));
    EXPECT_EQ(TagFieldsOf({}), TTagFields{});
}

// An ID3v2.3 genre may be a reference to the ID3v1 list, "(17)": it is
// written as the name it stands for; anything else is kept as it is.
TEST(TagFields, AGenreReferenceBecomesItsName) {
    const struct {
        const char* Text;
        const char* Genre;
    } cases[] = {
        {"(17)", "Rock"}, {"(0)", "Blues"}, {"(147)", "Synthpop"}, {"(148)", "(148)"}, {"(17)Rock & Roll", "(17)Rock & Roll"},
        {"()", "()"},     {"(1x)", "(1x)"}, {"17", "17"},          {"Noise", "Noise"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TagFieldsOf({{"TCON", c.Text}})[static_cast<std::size_t>(TTagField::Genre)], c.Genre) << c.Text;
        // Only a genre is read so.
        EXPECT_EQ(TagFieldsOf({{"TITLE", c.Text}})[static_cast<std::size_t>(TTagField::Title)], c.Text);
    }
}

// ---- the chunk builders --------------------------------------------------------

// An INFO sub-chunk as a reader expects it: id, size counting the NUL, the
// text and its NUL, a pad byte after an odd size.
TBytes InfoItem(const char* id, const std::string& stored) {
    TBytes out = Bytes(id);
    const auto size = static_cast<std::uint32_t>(stored.size() + 1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), stored.begin(), stored.end());
    out.push_back(0);
    if (size % 2 == 1) out.push_back(0);
    return out;
}

TBytes ListOf(const std::vector<TBytes>& items) {
    TBytes body = Bytes("INFO");
    for (const TBytes& item : items) body.insert(body.end(), item.begin(), item.end());
    TBytes out = Bytes("LIST");
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(WaveTagChunks, TheInfoChunkHoldsEachTextNulTerminatedAndPaddedInFieldOrder) {
    const std::string longText(wav::kMaxTagTextBytes + 1, 'x');
    const struct {
        const char* Label;
        TTagFields Fields;
        TBytes Expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"odd size padded", Fields({{TTagField::Title, "ab"}}), ListOf({InfoItem("INAM", "ab")})},
        {"even size not padded", Fields({{TTagField::Title, "abc"}}), ListOf({InfoItem("INAM", "abc")})},
        {"every field, in its order",
         Fields({{TTagField::Comment, "c"}, {TTagField::Title, "t"}, {TTagField::Genre, "Noise"},
                 {TTagField::Artist, "Someone"}, {TTagField::Track, "7"}, {TTagField::Date, "2004"},
                 {TTagField::Album, "a=b=c"}}),
         ListOf({InfoItem("INAM", "t"), InfoItem("IART", "Someone"), InfoItem("IPRD", "a=b=c"),
                 InfoItem("ICRD", "2004"), InfoItem("ITRK", "7"), InfoItem("IGNR", "Noise"),
                 InfoItem("ICMT", "c")})},
        {"empty fields left out", Fields({{TTagField::Title, ""}, {TTagField::Genre, "G"}}),
         ListOf({InfoItem("IGNR", "G")})},
        {"UTF-8 kept", Fields({{TTagField::Artist, "Corvanel \xC3\x84rtist \xE6\x97\xA5\xE6\x9C\xAC"}}),
         ListOf({InfoItem("IART", "Corvanel \xC3\x84rtist \xE6\x97\xA5\xE6\x9C\xAC")})},
        {"cut at a NUL", Fields({{TTagField::Title, std::string("ab\0cd", 5)}}), ListOf({InfoItem("INAM", "ab")})},
        {"a text that is only a NUL is left out", Fields({{TTagField::Title, std::string(1, '\0')}}), {}},
        {"bytes that are not UTF-8 replaced", Fields({{TTagField::Title, "a\xFF" "b\xC3"}}),
         ListOf({InfoItem("INAM", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD")})},
        {"an overlong text left out", Fields({{TTagField::Title, longText}, {TTagField::Album, "A"}}),
         ListOf({InfoItem("IPRD", "A")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        const TBytes chunk = wav::BuildInfoChunk(c.Fields);
        EXPECT_EQ(chunk, c.Expected);
        EXPECT_EQ(chunk.size() % 2, 0u);
    }
}

std::uint32_t Synchsafe(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 21) | (std::uint32_t{p[1]} << 14) | (std::uint32_t{p[2]} << 7) | p[3];
}

// The frames of an "id3 " chunk, read back by walking its ID3v2.4 tag; fails
// the test on any layout fault.
std::map<std::string, TBytes> Id3Frames(const TBytes& chunk) {
    std::map<std::string, TBytes> frames;
    EXPECT_GE(chunk.size(), 18u);
    if (chunk.size() < 18) return frames;
    EXPECT_EQ(std::string(chunk.begin(), chunk.begin() + 4), "id3 ");
    const std::uint32_t size = bytes::GetLE32(chunk.data() + 4);
    EXPECT_EQ(chunk.size(), 8 + size + size % 2);
    if (size % 2 == 1) {
        EXPECT_EQ(chunk.back(), 0);
    }
    const std::uint8_t* tag = chunk.data() + 8;
    EXPECT_EQ(std::string(tag, tag + 3), "ID3");
    EXPECT_EQ(tag[3], 4);
    EXPECT_EQ(tag[4], 0);
    EXPECT_EQ(tag[5], 0);
    for (int i = 6; i < 10; ++i) EXPECT_LT(tag[i], 0x80) << "synchsafe";
    EXPECT_EQ(Synchsafe(tag + 6) + 10, size);
    std::size_t at = 10;
    while (at + 10 <= size) {
        const std::string id(tag + at, tag + at + 4);
        for (int i = 4; i < 8; ++i) EXPECT_LT(tag[at + i], 0x80) << id << " synchsafe";
        const std::uint32_t frameSize = Synchsafe(tag + at + 4);
        EXPECT_EQ(tag[at + 8], 0);
        EXPECT_EQ(tag[at + 9], 0);
        at += 10;
        EXPECT_LE(at + frameSize, size) << id;
        if (at + frameSize > size) break;
        frames[id] = TBytes(tag + at, tag + at + frameSize);
        at += frameSize;
    }
    EXPECT_EQ(at, size);
    return frames;
}

TBytes Utf8Frame(const std::string& text) {
    return Bytes("\x03" + text);
}

TEST(WaveTagChunks, TheId3ChunkHoldsAnId3v24TagOfUtf8FramesWithSynchsafeSizes) {
    // 200 bytes make a frame size whose synchsafe bytes differ from its
    // plain ones (201 = 0x01 0x49), and an odd tag the chunk pads.
    const std::string long200(200, 'L');
    const struct {
        const char* Label;
        TTagFields Fields;
        std::map<std::string, TBytes> Frames;
    } cases[] = {
        {"one frame", Fields({{TTagField::Title, "First title"}}), {{"TIT2", Utf8Frame("First title")}}},
        {"every field",
         Fields({{TTagField::Title, "t"}, {TTagField::Artist, "Someone"}, {TTagField::Album, "a=b=c"},
                 {TTagField::Date, "2004"}, {TTagField::Track, "3/12"}, {TTagField::Genre, "Noise"},
                 {TTagField::Comment, "A comment"}}),
         {{"TIT2", Utf8Frame("t")},
          {"TPE1", Utf8Frame("Someone")},
          {"TALB", Utf8Frame("a=b=c")},
          {"TDRC", Utf8Frame("2004")},
          {"TRCK", Utf8Frame("3/12")},
          {"TCON", Utf8Frame("Noise")},
          {"COMM", TBytes{3, 'e', 'n', 'g', 0, 'A', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't'}}}},
        {"a size past 127", Fields({{TTagField::Album, long200}}), {{"TALB", Utf8Frame(long200)}}},
        {"UTF-8 kept, empty left out",
         Fields({{TTagField::Title, "Tag \xE6\x97\xA5\xE6\x9C\xAC Title"}, {TTagField::Artist, ""}}),
         {{"TIT2", Utf8Frame("Tag \xE6\x97\xA5\xE6\x9C\xAC Title")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        const TBytes chunk = wav::BuildId3Chunk(c.Fields);
        EXPECT_EQ(Id3Frames(chunk), c.Frames);
    }
    EXPECT_EQ(wav::BuildId3Chunk({}), TBytes{});
    EXPECT_EQ(wav::BuildId3Chunk(Fields({{TTagField::Genre, ""}})), TBytes{});
    // The frame of 201 bytes, byte for byte.
    const TBytes chunk = wav::BuildId3Chunk(Fields({{TTagField::Album, long200}}));
    ASSERT_GE(chunk.size(), 28u);
    EXPECT_EQ(TBytes(chunk.begin() + 22, chunk.begin() + 26), (TBytes{0, 0, 0x01, 0x49}));
    // The whole tail: INFO first, then id3.
    const TTagFields f = Fields({{TTagField::Title, "x"}});
    TBytes both = wav::BuildInfoChunk(f);
    const TBytes id3 = wav::BuildId3Chunk(f);
    both.insert(both.end(), id3.begin(), id3.end());
    EXPECT_EQ(wav::BuildTagChunks(f), both);
}

// The cover follows the text frames as an APIC frame: ISO-8859-1, the MIME
// type, picture type 3, an empty description, the image's bytes. A cover the
// frame cannot carry whole, or of no bytes, is left out.
TEST(WaveTagChunks, TheCoverFollowsTheTextsAsAnApicFrameOfTypeThree) {
    const TBytes png = Bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p'));
    const auto apic = [](const std::string& mime, const TBytes& data) {
        TBytes body = Bytes(std::string("\0", 1) + mime + std::string("\0\x03\0", 3));
        body.insert(body.end(), data.begin(), data.end());
        return body;
    };
    const TTagFields title = Fields({{TTagField::Title, "T"}});
    const struct {
        const char* Label;
        TTagFields Fields;
        TCoverArt Cover;
        std::map<std::string, TBytes> Frames;
    } cases[] = {
        {"beside a text", title, {"image/png", png}, {{"TIT2", Utf8Frame("T")}, {"APIC", apic("image/png", png)}}},
        {"alone", {}, {"image/jpeg", Bytes("jpeg")}, {{"APIC", apic("image/jpeg", Bytes("jpeg"))}}},
        {"a MIME type that is not ASCII is sniffed", {}, {"image/p\xC3\xA9ng", png},
         {{"APIC", apic("image/png", png)}}},
        {"a MIME type with a control byte is sniffed", {}, {std::string("image/\0png", 10), png},
         {{"APIC", apic("image/png", png)}}},
        {"no MIME type, no sniffed one", {}, {"", Bytes("data")}, {{"APIC", apic("image/", Bytes("data"))}}},
        {"no bytes: no frame", title, {"image/png", {}}, {{"TIT2", Utf8Frame("T")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        const TBytes chunk = wav::BuildId3Chunk(c.Fields, c.Cover);
        EXPECT_EQ(Id3Frames(chunk), c.Frames);
        TBytes both = wav::BuildInfoChunk(c.Fields);
        both.insert(both.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(wav::BuildTagChunks(c.Fields, c.Cover), both);
    }
    // The frame after the 12 bytes of TIT2: its size is synchsafe (1 + 9 +
    // 3 + 308 = 321 = 0x02 0x41), its flags clear.
    const TBytes chunk = wav::BuildId3Chunk(title, TCoverArt{"image/png", png});
    ASSERT_GE(chunk.size(), 8u + 10 + 12 + 10);
    EXPECT_EQ(TBytes(chunk.begin() + 30, chunk.begin() + 40), Bytes(std::string("APIC\0\0\x02\x41\0\0", 10)));
    // Past the bound the picture is left out whole, and no cover and an
    // empty one give today's bytes.
    EXPECT_EQ(wav::BuildTagChunks(title, TCoverArt{"image/png", TBytes(kMaxCoverBytes + 1, 1)}),
              wav::BuildTagChunks(title));
    EXPECT_EQ(wav::BuildId3Chunk({}, TCoverArt{"image/png", {}}), TBytes{});
    EXPECT_EQ(wav::BuildId3Chunk({}, std::nullopt), TBytes{});
    EXPECT_EQ(Id3Frames(wav::BuildId3Chunk({}, TCoverArt{"", TBytes(kMaxCoverBytes, 1)}))["APIC"].size(),
              1 + 6 + 1 + 1 + 1 + kMaxCoverBytes);
}

// The header counts what follows the data: the RIFF size covers the
// chunks, the data size does not, and chunks that would take a file past
// 4 GiB make it RF64.
TEST(WaveTagChunks, TheHeaderAndItsPatchesCountTheChunksBehindTheData) {
    const wav::THeaderParams plain{wtPCM, 8000, 1, 8, 512, 3, 0};
    wav::THeaderParams tagged = plain;
    tagged.Trailing = 1 + 20;  // the pad byte and a chunk
    EXPECT_EQ(bytes::GetLE32(wav::BuildHeader(plain).data() + 4), 36u + 3);
    EXPECT_EQ(bytes::GetLE32(wav::BuildHeader(tagged).data() + 4), 36u + 3 + 21);
    EXPECT_EQ(bytes::GetLE32(wav::BuildHeader(tagged).data() + 40), 3u);

    const wav::TWavLayout layout = wav::LayoutOf(tagged);
    const std::vector<wav::TFieldWrite> patches = wav::SizePatches(layout, 44 + 3 + 21, -1, 21);
    EXPECT_EQ(patches, (std::vector<wav::TFieldWrite>{{40, 3, 4}, {4, 44 + 3 + 21 - 8, 4}}));

    const wav::THeaderParams nearLimit{wtPCM, 44100, 2, 16, 512, 0xFFFFFFFFLL - 36 - 100, 0};
    EXPECT_FALSE(wav::NeedsRf64(nearLimit));
    wav::THeaderParams over = nearLimit;
    over.Trailing = 101;
    EXPECT_TRUE(wav::NeedsRf64(over));
    const wav::TWavLayout rf64 = wav::LayoutOf(over);
    ASSERT_GE(rf64.Ds64Offset, 0);
    const std::int64_t length = rf64.DataStartOffset + over.Size + over.Trailing;
    std::map<std::int64_t, std::uint64_t> ds64;
    for (const wav::TFieldWrite& f : wav::SizePatches(rf64, length, -1, over.Trailing))
        if (f.Width == 8) ds64[f.Offset] = f.Value;
    EXPECT_EQ(ds64, (std::map<std::int64_t, std::uint64_t>{
                        {rf64.Ds64Offset, static_cast<std::uint64_t>(length - 8)},
                        {rf64.Ds64Offset + 8, static_cast<std::uint64_t>(over.Size)},
                        {rf64.Ds64Offset + 16, static_cast<std::uint64_t>(over.Size / 4)}}));
}

// ---- through the program -------------------------------------------------------

struct TProgramFile {
    const char* Fixture;
    // What ffprobe gives of the INFO chunk, and mutagen of the ID3 tag.
    std::map<std::string, std::string> Info;
    std::map<std::string, std::string> Id3;
};

const TProgramFile kTaggedSources[] = {
    {"flac-s16-2ch-44k.flac",
     {{"title", "First title"}, {"artist", "Someone"}, {"album", "a=b=c"}, {"date", "2004"}, {"track", "7"},
      {"genre", "Noise"}},
     {{"TIT2", "First title"}, {"TPE1", "Someone"}, {"TALB", "a=b=c"}, {"TDRC", "2004"}, {"TRCK", "7"},
      {"TCON", "Noise"}}},
    {"tags/tagged-id3v2.mp3",
     {{"title", "Id3v2 Title"}, {"artist", "Id3v2 Artist"}, {"album", "Id3v2 Album"}, {"date", "2011"},
      {"track", "5"}, {"genre", "Rock"}},
     {{"TIT2", "Id3v2 Title"}, {"TPE1", "Id3v2 Artist"}, {"TALB", "Id3v2 Album"}, {"TDRC", "2011"},
      {"TRCK", "5"}, {"TCON", "Rock"}}},
    {"m4a-alac-s16-2ch-44k.m4a",
     {{"title", "Some Title"}, {"artist", "Some Artist"}, {"album", "Some Album"}, {"date", "2004"},
      {"track", "3/12"}, {"genre", "Noise"}, {"comment", "A comment"}},
     {{"TIT2", "Some Title"}, {"TPE1", "Some Artist"}, {"TALB", "Some Album"}, {"TDRC", "2004"},
      {"TRCK", "3/12"}, {"TCON", "Noise"}, {"COMM::eng", "A comment"}}},
    {"tags/tagged.mpc",
     {{"title", "Tag \xE6\x97\xA5\xE6\x9C\xAC Title"}, {"artist", "Corvanel \xC3\x84rtist"},
      {"album", "Fixture Album"}, {"date", "2004"}, {"track", "7"}, {"genre", "Jazz"}},
     {{"TIT2", "Tag \xE6\x97\xA5\xE6\x9C\xAC Title"}, {"TPE1", "Corvanel \xC3\x84rtist"},
      {"TALB", "Fixture Album"}, {"TDRC", "2004"}, {"TRCK", "7"}, {"TCON", "Jazz"}}},
};

// "key=value" lines into a map.
std::map<std::string, std::string> KeyValues(const std::string& text, const std::string& prefix = {}) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind(prefix, 0) != 0) continue;
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 1);
    }
    return out;
}

std::map<std::string, std::string> FfprobeTags(const std::string& wav) {
    const TRunResult r = RunProgram("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format_tags", "-of",
                                                         "default=noprint_wrappers=1", wav});
    EXPECT_EQ(r.Status, 0) << "ffprobe is needed (Debian's ffmpeg): " << r.Err;
    return KeyValues(r.Out, "TAG:");
}

// Debian's interpreter, where python3-mutagen is installed (not whatever
// python3 comes first on the PATH).
std::map<std::string, std::string> MutagenId3(const std::string& wav) {
    const TRunResult r = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import sys, mutagen.wave\n"
         "w = mutagen.wave.WAVE(sys.argv[1])\n"
         "print('version=%d.%d.%d' % w.tags.version)\n"
         "for k, v in sorted(w.tags.items()):\n"
         "    print('%s=%s' % (k, v.text[0]))\n",
         wav});
    EXPECT_EQ(r.Status, 0) << "python3-mutagen is needed: " << r.Err;
    return KeyValues(r.Out);
}

// INFO strings are read as UTF-8 only when asked to: RIFF names no
// character set.
std::map<std::string, std::string> Exiftool(const std::string& wav) {
    const TRunResult r = RunProgram("/usr/bin/exiftool", {"-charset", "RIFF=UTF8", "-args", "-G1", "-a", "-n", wav});
    EXPECT_EQ(r.Status, 0) << "exiftool is needed (libimage-exiftool-perl): " << r.Err;
    return KeyValues(r.Out, "-");
}

TRunResult Convert(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-q"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(CORVANEL_CONVERT, all);
}

// A tagged source converted with --tags carries its tags in both chunks,
// which readers of their own find, and the same audio libsndfile reads from
// the file converted without; that file holds no chunk behind its data.
TEST(WaveTagsProgram, TaggedSourcesCarryTheirTagsInBothChunksAndTheSameAudio) {
    for (const TProgramFile& source : kTaggedSources) {
        SCOPED_TRACE(source.Fixture);
        TTempDir dir;
        fs::create_directories(dir / "plain");
        fs::create_directories(dir / "tagged");
        const std::string name = fs::path(source.Fixture).filename().string() + ".wav";
        ASSERT_EQ(Convert({"-o", dir / "plain", FixturePath(source.Fixture)}).Status, 0);
        const TRunResult r = Convert({"--tags", "-o", dir / "tagged", FixturePath(source.Fixture)});
        ASSERT_EQ(r.Status, 0) << r.Err;
        const std::string plain = dir / ("plain/" + name);
        const std::string tagged = dir / ("tagged/" + name);

        EXPECT_EQ(FfprobeTags(tagged), source.Info);
        EXPECT_EQ(FfprobeTags(plain), (std::map<std::string, std::string>{}));
        std::map<std::string, std::string> id3 = MutagenId3(tagged);
        EXPECT_EQ(id3["version"], "2.4.0");
        id3.erase("version");
        EXPECT_EQ(id3, source.Id3);
        const std::map<std::string, std::string> exif = Exiftool(tagged);
        EXPECT_EQ(exif.count("RIFF:Title") ? exif.at("RIFF:Title") : "", source.Info.at("title"));
        EXPECT_EQ(exif.count("ID3v2_4:Title") ? exif.at("ID3v2_4:Title") : "", source.Info.at("title"));
        EXPECT_EQ(exif.count("ID3v2_4:Artist") ? exif.at("ID3v2_4:Artist") : "", source.Info.at("artist"));
        EXPECT_EQ(exif.count("RIFF:Genre") ? exif.at("RIFF:Genre") : "", source.Info.at("genre"));
        const std::map<std::string, std::string> plainExif = Exiftool(plain);
        EXPECT_EQ(plainExif.count("RIFF:Title") + plainExif.count("ID3v2_4:Title"), 0u);

        const TWavReadBack a = ReadWavWithLibsndfile(plain);
        const TWavReadBack b = ReadWavWithLibsndfile(tagged);
        ASSERT_TRUE(a.Opened && b.Opened);
        EXPECT_EQ(a.Format, b.Format);
        EXPECT_EQ(a.Channels, b.Channels);
        EXPECT_EQ(a.SampleRate, b.SampleRate);
        EXPECT_FALSE(a.Data.empty());
        EXPECT_TRUE(a.Data == b.Data);

        // The tagged file is the plain one, the RIFF size aside, followed by
        // the pad byte of odd data and the chunks; the RIFF size is true.
        const TBytes p = FileBytes(plain);
        const TBytes t = FileBytes(tagged);
        ASSERT_GT(t.size(), p.size() + 8);
        EXPECT_EQ(bytes::GetLE32(p.data() + 4), p.size() - 8);
        EXPECT_EQ(bytes::GetLE32(t.data() + 4), t.size() - 8);
        EXPECT_TRUE(std::equal(p.begin() + 8, p.end(), t.begin() + 8));
        const std::size_t tail = p.size() + (p.size() % 2);
        EXPECT_EQ(std::string(t.begin() + tail, t.begin() + tail + 4), "LIST");
    }
}

// Without --tags a tagged source's file is what it always was: the header
// and the source's PCM, nothing after.
TEST(WaveTagsProgram, WithoutTagsATaggedSourceGivesTheHeaderAndItsPcmOnly) {
    TTempDir dir;
    ASSERT_EQ(Convert({"-o", dir.Path(), FixturePath("flac-s16-2ch-44k.flac")}).Status, 0);
    const TBytes raw = FixtureBytes("flac-s16-2ch-44k.raw");
    TBytes expected = wav::BuildHeader({wtPCM, 44100, 2, 16, 512, static_cast<std::int64_t>(raw.size())});
    expected.insert(expected.end(), raw.begin(), raw.end());
    EXPECT_TRUE(FileBytes(dir / "flac-s16-2ch-44k.flac.wav") == expected);
}

// A source of odd data length (8-bit mono, an odd sample count) gets the
// pad byte before its chunks, as RIFF requires; libsndfile reads the audio.
TEST(WaveTagsProgram, OddDataIsPaddedBeforeTheChunks) {
    TTempDir dir;
    const std::string raw = dir / "odd.raw";
    const std::string flac = dir / "odd.flac";
    ASSERT_EQ(Bash("head -c 1001 /dev/urandom > " + Quote(raw)).Status, 0);
    ASSERT_EQ(Bash("flac -s --force-raw-format --endian=little --sign=unsigned --channels=1 --bps=8 "
                   "--sample-rate=8000 -T TITLE=Odd -o " + Quote(flac) + " " + Quote(raw))
                  .Status,
              0);
    const TRunResult r = Convert({"--tags", flac});
    ASSERT_EQ(r.Status, 0) << r.Err;
    const TBytes t = FileBytes(flac + ".wav");
    ASSERT_GT(t.size(), 44u + 1001 + 1);
    EXPECT_EQ(bytes::GetLE32(t.data() + 40), 1001u);
    EXPECT_EQ(t[44 + 1001], 0);
    EXPECT_EQ(std::string(t.begin() + 44 + 1002, t.begin() + 44 + 1006), "LIST");
    EXPECT_EQ(bytes::GetLE32(t.data() + 4), t.size() - 8);
    EXPECT_EQ(FfprobeTags(flac + ".wav"), (std::map<std::string, std::string>{{"title", "Odd"}}));
    const TWavReadBack back = ReadWavWithLibsndfile(flac + ".wav");
    ASSERT_TRUE(back.Opened);
    EXPECT_TRUE(back.Data == FileBytes(raw));
}

// A long FLAC decoded in segments on two cores gives the file one core
// writes, tags included; a source without tags gets no chunk at all.
TEST(WaveTagsProgram, SegmentedAndStraightRunsWriteTheSameTaggedFile) {
    TTempDir dir;
    const std::string raw = dir / "long.raw";
    const std::string flac = dir / "long.flac";
    ASSERT_EQ(Bash("sox -n -r 8000 -b 16 -c 2 -e signed -t raw " + Quote(raw) + " synth 70 sine 100-3000 gain -6")
                  .Status,
              0);
    ASSERT_EQ(Bash("flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                   "--sample-rate=8000 -T 'TITLE=Long title' -T ARTIST=Someone -T TRACKNUMBER=2 -o " +
                   Quote(flac) + " " + Quote(raw))
                  .Status,
              0);
    // How often the source is opened by a run on `jobs` cores: segments
    // open it once each.
    const auto opensOf = [&](const char* jobs, const std::string& folder) {
        fs::create_directories(folder);
        const std::string trace = dir / "trace";
        const TRunResult r = Bash("ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq -e trace=openat -o " +
                                  Quote(trace) + " " + Quote(CORVANEL_CONVERT) + " -q --tags -j " + jobs + " -o " +
                                  Quote(folder) + " " + Quote(flac));
        EXPECT_EQ(r.Status, 0) << r.Err;
        std::ifstream lines(trace);
        int opens = 0;
        for (std::string line; std::getline(lines, line);)
            opens += line.find('"' + flac + '"') != std::string::npos && line.find("= -1") == std::string::npos;
        return opens;
    };
    const int straight = opensOf("1", dir / "one");
    const int segmented = opensOf("2", dir / "two");
    EXPECT_GE(segmented, straight + 2) << "decoded in segments";
    const TBytes one = FileBytes(dir / "one/long.flac.wav");
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(FileBytes(dir / "two/long.flac.wav") == one);
    EXPECT_EQ(bytes::GetLE32(one.data() + 4), one.size() - 8);
    EXPECT_EQ(FfprobeTags(dir / "two/long.flac.wav"),
              (std::map<std::string, std::string>{{"title", "Long title"}, {"artist", "Someone"}, {"track", "2"}}));
    const TBytes pcm = FileBytes(raw);
    const TWavReadBack back = ReadWavWithLibsndfile(dir / "two/long.flac.wav");
    ASSERT_TRUE(back.Opened);
    EXPECT_TRUE(back.Data == pcm);

    // No tags in the source: nothing behind the data.
    const std::string bare = dir / "bare.flac";
    ASSERT_EQ(Bash("flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                   "--sample-rate=8000 --no-seektable -o " + Quote(bare) + " " + Quote(raw))
                  .Status,
              0);
    ASSERT_EQ(Convert({"--tags", "-j", "2", "-o", dir / "two", bare}).Status, 0);
    EXPECT_EQ(FileBytes(dir / "two/bare.flac.wav").size(), 44 + pcm.size());
}

// --tags with --append is refused before anything is looked at; a failed
// conversion with --tags leaves nothing.
TEST(WaveTagsProgram, AppendIsRefusedAndAFailedRunLeavesNothing) {
    TTempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--tags", "--append", "x.flac"}, std::vector<std::string>{"--append", "--tag", "x.flac"}}) {
        const TRunResult r = RunProgram(CORVANEL_CONVERT, args);
        EXPECT_EQ(r.Status, 2);
        EXPECT_EQ(r.Err, "corvanel-convert: --tags cannot be used with --append\nTry 'corvanel-convert --help'.\n");
    }
    const TRunResult r = Convert({"--tags", "-o", dir.Path(), FixturePath("flac-truncated.flac")});
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

}  // namespace
}  // namespace corvanel::test
