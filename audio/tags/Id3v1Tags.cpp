/*
 * Converts between the fixed 128-byte block at the end of a file and the named values inherited
 * from TAuTags. Reading goes from ReadFromFile through ReadTrailingBlock to ParseId3v1Block, which
 * fills the values through the setters. Writing goes from WriteToFile through BuildId3v1Block,
 * which reads the getters, to an append at the end of the file. Parsing and building touch memory
 * only and share one set of field offsets, so a layout change affects both directions. Text is
 * ISO-8859-1 in the block and UTF-8 in the values, converted in TextField and PutField.
 */
#include "audio/tags/Id3v1Tags.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "audio/core/TextCodec.h"
#include "audio/tags/TagFile.h"

namespace corvanel {
namespace {

// Field offsets and sizes of the block.
constexpr std::size_t kTitleAt = 3, kArtistAt = 33, kAlbumAt = 63, kTextSize = 30;
constexpr std::size_t kYearAt = 93, kYearSize = 4;
// A comment of 28 bytes ends at 125, just before the mark and the track number; one of 30 runs
// over both and ends at 127, where the genre sits.
constexpr std::size_t kCommentAt = 97, kTrackedCommentSize = 28;
constexpr std::size_t kTrackMarkAt = 125, kTrackAt = 126, kGenreAt = 127;

// Genre 133 carries a descriptive name in place of the slur of the
// traditional list.
constexpr std::array<std::string_view, TId3v1Tags::kGenreCount> kGenres = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "Alt. Rock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental pop", "Instrumental rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American",
    "Cabaret", "New Wave", "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A Cappella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie",
    "BritPop", "Polish Punk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop"};

// Blanks and control bytes (32 and below) off both ends.
std::string_view TrimControl(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
    return s;
}

// The block's text is ISO-8859-1; the values hold it as the system's UTF-8.
std::string_view RawField(std::span<const std::uint8_t, TId3v1Tags::kBlockSize> block, std::size_t at,
                          std::size_t size) {
    // Zero padding goes the same way as blanks, since both are 32 or below. The result points into
    // the block and is valid only as long as the block is.
    return TrimControl(std::string_view(reinterpret_cast<const char*>(block.data() + at), size));
}

std::string TextField(std::span<const std::uint8_t, TId3v1Tags::kBlockSize> block, std::size_t at,
                      std::size_t size) {
    return Latin1ToUtf8(RawField(block, at, size));
}

// One byte a character, so a cut field never splits one.
void PutField(TId3v1Block& block, std::size_t at, std::size_t size, std::string_view text) {
    // Converting before cutting makes the size count characters: 30 accented letters fill a title,
    // though they take 60 bytes in UTF-8. A shorter text leaves the rest of the field as it was,
    // and a full field gets no terminator.
    const std::string latin1 = Utf8ToLatin1(text);
    std::memcpy(block.data() + at, latin1.data(), std::min(size, latin1.size()));
}

// Reads the last 128 bytes; the position ends at the end of the file.
bool ReadTrailingBlock(int fd, TId3v1Block& block) {
    // The size is made signed before it is negated. In a file shorter than 128 bytes the target
    // lies before the start, so the seek fails and no block is reported.
    if (::lseek(fd, -static_cast<off_t>(TId3v1Tags::kBlockSize), SEEK_END) < 0) return false;
    if (ReadFd(fd, block.data(), block.size()) != block.size()) return false;
    return std::memcmp(block.data(), "TAG", 3) == 0;
}

}  // namespace

// The names have to be declared here, because SetValue drops a value written under an undeclared
// name. All start as null except the genre.
TId3v1Tags::TId3v1Tags() {
    for (std::string_view name : {"artist", "album", "year", "track", "title", "comment"}) {
        AddTag(name, TTagValue{});
    }
    AddTag("genre", kInitialGenreId);
}

const std::array<std::string_view, TId3v1Tags::kGenreCount>& Id3v1GenreNames() {
    return kGenres;
}

std::string TId3v1Tags::Artist() const {
    // The stored type is checked first, so an integer put under this name through SetValue or
    // Assign is not converted to text.
    const TTagValue v = Value("artist");
    return (std::holds_alternative<std::string>(v) || std::holds_alternative<std::u16string>(v))
               ? AsString("artist")
               : std::string();
}

std::uint8_t TId3v1Tags::GenreId() const {
    // As an unsigned number a negative value becomes huge (-1 is 4294967295), so the one
    // comparison below turns away both ends of the range. The result is a valid index into
    // kGenres.
    const auto id = static_cast<std::uint32_t>(AsInteger("genre"));
    return id < kGenreCount ? static_cast<std::uint8_t>(id) : kInitialGenreId;
}

std::string TId3v1Tags::Genre() const {
    return std::string(kGenres[GenreId()]);
}

void TId3v1Tags::SetGenre(std::string_view name) {
    const std::string_view wanted = TrimControl(name);
    for (std::size_t i = 0; i < kGenres.size(); ++i) {
        if (CompareTextNoCase(kGenres[i], wanted) == 0) {
            // The index is at most 147, so it fits the byte.
            SetGenreId(static_cast<std::uint8_t>(i));
            return;
        }
    }
}

TId3v1Block BuildId3v1Block(const TId3v1Tags& tags) {
    // Starting from zeros gives every field its padding, as PutField writes only the characters it
    // has.
    TId3v1Block block{};
    std::memcpy(block.data(), "TAG", 3);
    PutField(block, kTitleAt, kTextSize, tags.Title());
    PutField(block, kArtistAt, kTextSize, tags.Artist());
    PutField(block, kAlbumAt, kTextSize, tags.Album());
    PutField(block, kYearAt, kYearSize, std::to_string(tags.Year()));
    // Track 0 stands for no track number, which frees the last two bytes for the comment.
    if (tags.Track() != 0) {
        PutField(block, kCommentAt, kTrackedCommentSize, tags.Comment());
        block[kTrackMarkAt] = 0;
        block[kTrackAt] = tags.Track();
    } else {
        PutField(block, kCommentAt, kTextSize, tags.Comment());
    }
    block[kGenreAt] = tags.GenreId();
    return block;
}

bool ParseId3v1Block(std::span<const std::uint8_t, TId3v1Tags::kBlockSize> block, TId3v1Tags& tags) {
    if (std::memcmp(block.data(), "TAG", 3) != 0) return false;
    tags.SetTitle(TextField(block, kTitleAt, kTextSize));
    tags.SetArtist(TextField(block, kArtistAt, kTextSize));
    tags.SetAlbum(TextField(block, kAlbumAt, kTextSize));
    std::int32_t year = 0;
    // Digits need no conversion from ISO-8859-1, so the raw field is enough. A field that is not
    // wholly a number, such as "19a", gives year 0.
    if (!ParseDecimal(RawField(block, kYearAt, kYearSize), year)) year = 0;
    tags.SetYear(static_cast<std::uint16_t>(year));
    const std::uint8_t mark = block[kTrackMarkAt];
    const std::uint8_t track = block[kTrackAt];
    // With a zero mark and track byte 5 the track is 5. A blank mark counts too, unless the track
    // byte is also blank, as in a comment padded with blanks. Any other mark is comment text.
    const bool hasTrack = (mark == 0 && track != 0) || (mark == ' ' && track != ' ');
    if (hasTrack) {
        tags.SetComment(TextField(block, kCommentAt, kTrackedCommentSize));
        tags.SetTrack(track);
    } else {
        tags.SetComment(TextField(block, kCommentAt, kTextSize));
        // Written out because this function does not clear tags first: a track from an earlier
        // parse would otherwise remain.
        tags.SetTrack(0);
    }
    // The byte is stored unchecked; GenreId maps 148 and above to the initial genre when it is
    // read.
    tags.SetGenreId(block[kGenreAt]);
    return true;
}

bool TId3v1Tags::DetectInFile(int fd) {
    if (fd < 0) return false;
    // Reading the block moves the position, so it is noted first. A descriptor that cannot seek,
    // such as a pipe, ends here.
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here < 0) return false;
    TId3v1Block block{};
    const bool found = ReadTrailingBlock(fd, block);
    ::lseek(fd, here, SEEK_SET);
    return found;
}

bool TId3v1Tags::ReadFromFile(int fd) {
    // The base clears the values before the block is looked for, so a file without one leaves them
    // null.
    if (!TAuTags::ReadFromFile(fd)) return false;
    TId3v1Block block{};
    if (!ReadTrailingBlock(fd, block)) return false;
    return ParseId3v1Block(block, *this);
}

bool TId3v1Tags::WriteToFile(int fd, bool /*wideAsUtf8*/) {
    if (fd < 0) return false;
    // The old end serves twice: the write starts there, and a failed write cuts the file back to
    // it.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return false;
    const TId3v1Block block = BuildId3v1Block(*this);
    if (WriteFd(fd, block.data(), block.size())) return true;
    // A torn block would read as garbage, or hide a real one before it.
    if (::ftruncate(fd, end) == 0) ::lseek(fd, end, SEEK_SET);
    return false;
}

}  // namespace corvanel
