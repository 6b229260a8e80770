#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/core/Stream.h"
#include "audio/tags/AuTags.h"

namespace corvanel {

// The values of an APEv2 tag, the key/value tag at the end of Musepack and
// other files. The container reads nothing itself: ReadAPEv2Tag fills it.
class TAPEv2Tags : public TAuTags {
public:
    TAPEv2Tags();

    std::string ClassName() const override { return "TAPEv2Tags"; }

    std::u16string Artist() const { return AsWideString("Artist"); }
    std::u16string Composer() const { return AsWideString("Composer"); }
    std::u16string Album() const { return AsWideString("Album"); }
    std::u16string DebutAlbum() const { return AsWideString("Debut album"); }
    std::u16string Publisher() const { return AsWideString("Publisher"); }
    std::u16string Conductor() const { return AsWideString("Conductor"); }
    std::u16string Copyright() const { return AsWideString("Copyright"); }
    std::string ISBN() const { return AsString("ISBN"); }
    std::string ISRC() const { return AsString("ISRC"); }
    std::string BarCode() const { return AsString("EAN/UPC"); }
    std::string LabelCode() const { return AsString("LC"); }
    std::string Catalog() const { return AsString("Catalog"); }
    std::u16string Language() const { return AsWideString("Language"); }
    std::u16string Genre() const { return AsWideString("Genre"); }
    std::string Year() const { return AsString("Year"); }
    std::string RecordDate() const { return AsString("Record Date"); }
    std::u16string RecordLocation() const { return AsWideString("Record Location"); }
    std::u16string File_() const { return AsWideString("File"); }
    std::u16string Related() const { return AsWideString("Related"); }
    std::u16string Abstract() const { return AsWideString("Abstract"); }
    std::u16string Bibliography() const { return AsWideString("Bibliography"); }
    std::string Track() const { return AsString("Track"); }
    std::u16string Title() const { return AsWideString("Title"); }
    std::u16string SubTitle() const { return AsWideString("Subtitle"); }
    std::u16string Comment() const { return AsWideString("Comment"); }

    void SetArtist(const std::u16string& v) { SetValue("Artist", v); }
    void SetComposer(const std::u16string& v) { SetValue("Composer", v); }
    void SetAlbum(const std::u16string& v) { SetValue("Album", v); }
    void SetDebutAlbum(const std::u16string& v) { SetValue("Debut album", v); }
    void SetPublisher(const std::u16string& v) { SetValue("Publisher", v); }
    void SetConductor(const std::u16string& v) { SetValue("Conductor", v); }
    void SetCopyright(const std::u16string& v) { SetValue("Copyright", v); }
    void SetISBN(const std::string& v) { SetValue("ISBN", v); }
    void SetISRC(const std::string& v) { SetValue("ISRC", v); }
    void SetBarCode(const std::string& v) { SetValue("EAN/UPC", v); }
    void SetLabelCode(const std::string& v) { SetValue("LC", v); }
    void SetCatalog(const std::string& v) { SetValue("Catalog", v); }
    void SetLanguage(const std::u16string& v) { SetValue("Language", v); }
    void SetGenre(const std::u16string& v) { SetValue("Genre", v); }
    void SetYear(const std::string& v) { SetValue("Year", v); }
    void SetRecordDate(const std::string& v) { SetValue("Record Date", v); }
    void SetRecordLocation(const std::u16string& v) { SetValue("Record Location", v); }
    void SetFile_(const std::u16string& v) { SetValue("File", v); }
    void SetRelated(const std::u16string& v) { SetValue("Related", v); }
    void SetAbstract(const std::u16string& v) { SetValue("Abstract", v); }
    void SetBibliography(const std::u16string& v) { SetValue("Bibliography", v); }
    void SetTrack(const std::string& v) { SetValue("Track", v); }
    void SetTitle(const std::u16string& v) { SetValue("Title", v); }
    void SetSubTitle(const std::u16string& v) { SetValue("Subtitle", v); }
    void SetComment(const std::u16string& v) { SetValue("Comment", v); }
};

// The footer: the last 32 bytes of a stream that ends with an APEv2 tag.
struct TAPEv2Footer {
    static constexpr std::size_t kSize = 32;
    static constexpr std::uint32_t kVersion = 2000;

    // Bytes from the first item to the end of the stream, footer included.
    std::uint32_t TagSize = 0;
    std::int32_t ItemCount = 0;
};
// Answers the footer when the bytes carry the identifier and version 2000.
std::optional<TAPEv2Footer> ParseAPEv2Footer(std::span<const std::uint8_t, TAPEv2Footer::kSize> bytes);

// Walks the items of the APEv2 tag at the end of the stream, in order: an
// item `wanted` answers true for (given its key and type: 0 UTF-8 text,
// 1 binary, 2 a link) has its value read and handed to `take`. Every length
// is checked against the tag's bytes before anything is read or allocated;
// a malformed item ends the walk.
inline constexpr std::uint32_t kAPEv2TextItem = 0;
using TAPEv2ItemFilter = std::function<bool(std::string_view key, std::uint32_t type)>;
using TAPEv2ItemTaker = std::function<void(std::string_view key, std::uint32_t type, std::string value)>;
void ReadAPEv2Items(TStream& stream, const TAPEv2ItemFilter& wanted, const TAPEv2ItemTaker& take);

// Reads the APEv2 tag at the end of the stream into tags, storing Artist,
// Album, Copyright, Genre, Title, Year and Track (keys matched with case,
// UTF-8 items only). Adds to what tags holds; a stream without a tag leaves
// it as it is. Every length in the tag is checked against the bytes left in
// it before anything is read or allocated: a malformed item ends the read,
// keeping what was stored before it. Failures of the stream itself pass on.
void ReadAPEv2Tag(TStream& stream, TAPEv2Tags& tags);

}  // namespace corvanel
