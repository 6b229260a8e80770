/*
 * Turns a cue sheet, or an image that carries one, into jobs that each cut a sample range out of
 * an image and give it an output name and tags. Both planners open the image through its decoder
 * row for sample rate and length, have the sheet's times turned into ranges, and pass these to
 * TrackJob. Errors raised while planning end up as the plan's Failure with tracks and images
 * cleared, so Failure has to be looked at before Tracks. The jobs of a plan share ownership of one
 * decoder table, because TrackSettings later hands out a bare pointer to it.
 */
#include "app/CueSplit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "app/FileConversion.h"
#include "app/OutputNames.h"
#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/WaveIn.h"
#include "audio/tags/APEv2Tags.h"
#include "audio/tags/CueSheet.h"
#include "audio/tags/FlacBlocks.h"
#include "audio/tags/VorbisTags.h"

namespace corvanel {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct TCloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A sheet is a few kilobytes; anything near this is not one, and is not
// worth holding in memory.
constexpr std::size_t kMostCueBytes = 1 << 20;

// The longest final component Linux file systems take.
constexpr std::size_t kMostNameBytes = 255;

// Folds ASCII letters alone, whatever the locale; the bytes of UTF-8 characters pass through
// unchanged.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string LineText(int line) { return "Cue sheet line " + std::to_string(line) + ": "; }

// Fields without a value are left out instead of written empty. `track` is null for audio the
// sheet lists under no track, which then gets the album's fields.
TTagList TrackTags(const TCueSheet& sheet, const TCueTrack* track, int number) {
    TTagList tags;
    auto add = [&tags](const char* key, const std::string& value) {
        if (!value.empty()) tags.emplace_back(key, value);
    };
    add("ALBUM", sheet.Title);
    // The track's own performer wins over the album's. A title has no such fallback: an untitled
    // track gets no TITLE.
    add("ARTIST", track != nullptr && !track->Performer.empty() ? track->Performer : sheet.Performer);
    if (track != nullptr) add("TITLE", track->Title);
    // A hidden track has no number a player would show.
    if (number > 0) add("TRACKNUMBER", std::to_string(number));
    add("DATE", sheet.Remark("DATE"));
    add("GENRE", sheet.Remark("GENRE"));
    return tags;
}

// Fills in what one range determines; FollowingParts and Note stay for PlanCueSplit to add, as
// they depend on neighbouring files and on how the image was found.
TCueTrackJob TrackJob(const TCueSheet& sheet, const TCueRange& range, const std::string& image,
                      std::int64_t imageSamples, const std::shared_ptr<const std::vector<TDecoderRow>>& decoders) {
    TCueTrackJob job;
    job.Number = range.Number;
    job.Image = image;
    job.First = range.First;
    job.End = range.End;
    job.ImageSamples = imageSamples;
    // Number 0 is the hidden audio before the first track. It is not looked up, so it has no title
    // and its file becomes "00.wav".
    const TCueTrack* track = range.Number > 0 ? TrackNumbered(sheet, range.Number) : nullptr;
    job.Tags = TrackTags(sheet, track, range.Number);
    job.FileName = TrackFileName(range.Number, track != nullptr ? track->Title : std::string());
    job.Decoders = decoders;
    return job;
}

// The first text of a tag whose key is `key`, letter case ignored.
std::string TagText(const TTagList& tags, std::string_view key) {
    // Only the tag's name is folded here, so callers must pass `key` in lower case. An empty text
    // is passed over in favour of a later one with the same key.
    for (const auto& [name, text] : tags)
        if (Lower(name) == key && !text.empty()) return text;
    return {};
}

// What a FLAC file holds of a cue sheet: the text of a CUESHEET comment,
// which names the tracks, or else the CUESHEET block, which only times them.
struct TFlacCue {
    std::string Text;
    std::optional<std::vector<std::uint8_t>> Block;
};

TFlacCue FlacCue(const std::string& image) {
    constexpr int kCommentBlock = 4;
    const TAuFileStream file(image, TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone);
    TFlacCue cue;
    for (TFlacBlock& block : ReadFlacMetadataBlocks(file.Handle(), {kCommentBlock, kFlacCueSheetBlock})) {
        // The first block wins. Moving its data out is harmless, since the next line skips a block
        // of this type.
        if (block.Type == kFlacCueSheetBlock && !cue.Block) cue.Block = std::move(block.Data);
        // Having found a text stops the search of further comments, but not the loop: the cue
        // sheet block may still follow.
        if (block.Type != kCommentBlock || !cue.Text.empty()) continue;
        for (const std::string_view entry : VorbisCommentEntries(block.Data)) {
            const std::optional<TVorbisComment> comment = SplitVorbisComment(entry);
            if (comment && Lower(std::string(comment->Name)) == "cuesheet" && !comment->Value.empty()) {
                cue.Text = comment->Value;
                break;
            }
        }
    }
    return cue;
}

// The text of an APEv2 item "Cuesheet" (its key in any case), or empty.
std::string ApeCueSheet(const std::string& image) {
    TAuFileStream file(image, TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone);
    std::string text;
    ReadAPEv2Items(
        file,
        [&text](std::string_view key, std::uint32_t type) {
            // Testing `text` makes the first non-empty match win over later items.
            return text.empty() && type == kAPEv2TextItem && Lower(std::string(key)) == "cuesheet";
        },
        [&text](std::string_view, std::uint32_t, std::string value) { text = std::move(value); });
    return text;
}

}  // namespace

bool IsCueSheet(const std::string& name) {
    // The length test comes first because size() - 4 would wrap around for a shorter name and make
    // substr throw.
    return name.size() >= 4 && Lower(name.substr(name.size() - 4)) == ".cue";
}

std::string ReadCueBytes(const std::string& name) {
    // Cleared so that an open that fails without setting errno is not explained by some earlier
    // error.
    errno = 0;
    const std::unique_ptr<std::FILE, TCloseFile> in(std::fopen(name.c_str(), "rb"));
    if (!in) throw EAuException("Cannot open file " + name, SystemReason(errno));
    // One byte above the limit tells the cases apart without asking for the file's size: 1048576
    // bytes pass, while a read that fills all 1048577 is too large.
    std::string bytes(kMostCueBytes + 1, '\0');
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), in.get());
    // A short count means either the end of the file or an error, and only ferror tells which. A
    // folder, which Linux lets fopen open for reading, fails here.
    if (std::ferror(in.get())) throw EAuException::ReadFailed(name, errno);
    if (got > kMostCueBytes) throw EAuException("Cue sheet is too large");
    bytes.resize(got);
    return bytes;
}

std::shared_ptr<const std::vector<TDecoderRow>> ImageDecoders(const std::vector<TDecoderRow>& decoders) {
    // A copy, so the caller's table stays as it was. Pointers to rows of the new table last only
    // as long as some owner of it does.
    auto table = std::make_shared<std::vector<TDecoderRow>>(decoders);
    table->emplace_back("WAV", std::vector<std::string>{".wav"},
                        [] { return std::unique_ptr<TAuFileIn>(std::make_unique<TWaveIn>()); },
                        std::vector<TDecoderRow::TLibrary>{}, TDecoderRow::TTagReader{}, true);
    return table;
}

std::vector<std::string> ImageExtensions(const std::vector<TDecoderRow>& decoders) {
    const std::shared_ptr<const std::vector<TDecoderRow>> images = ImageDecoders(decoders);
    std::vector<std::string> extensions;
    for (const TDecoderRow& row : *images)
        extensions.insert(extensions.end(), row.Extensions.begin(), row.Extensions.end());
    return extensions;
}

TConversionSettings TrackSettings(TConversionSettings settings, const TCueTrackJob& track,
                                  const std::string& destination) {
    // Not an owning pointer: `track` must outlive every use of the returned settings.
    settings.Decoders = track.Decoders.get();
    settings.Destination = destination;
    settings.RangeFirst = track.First;
    settings.RangeEnd = track.End;
    settings.FollowingParts = track.FollowingParts;
    // Set even when the sheet yields no fields, so that ConvertFile writes the sheet's tags and
    // does not fall back to the image's own.
    if (settings.WriteTags) settings.Tags = track.Tags;
    return settings;
}

std::string TrackFileName(int number, const std::string& title) {
    char head[16];
    // At least two digits: 7 gives "07", 100 gives "100".
    std::snprintf(head, sizeof head, "%02d", number);
    const std::string tail = ".wav";
    std::string name = head;
    if (title.empty()) return name + tail;
    std::string text;
    for (const char c : title) {
        // Compared unsigned: where char is signed, the bytes of UTF-8 characters would be
        // negative, count as below 0x20 and turn into "_".
        const auto byte = static_cast<unsigned char>(c);
        text += (c == '/' || byte < 0x20 || byte == 0x7f) ? '_' : c;
    }
    name += " - ";
    // For "03 - " and ".wav" that leaves 255 - 5 - 4 = 246 bytes for the title.
    const std::size_t room = kMostNameBytes - name.size() - tail.size();
    if (text.size() > room) {
        // text[cut] is the first byte to go. With 245 letters and a two-byte character, cut starts
        // at 246, on the second byte, and steps back to 245, so the character goes whole.
        std::size_t cut = room;
        // Back to the first byte of a character, which the cut then drops.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
        text.resize(cut);
    }
    return name + text + tail;
}

// Works through the sheet's files in order and fails as a whole: an error in the last file also
// discards the tracks planned from those before it.
TCuePlan PlanCueSplit(const std::string& name, const std::string& encoding,
                      const std::vector<TDecoderRow>& decoders) {
    TCuePlan plan;
    try {
        const TCueSheet sheet = ParseCueSheet(ReadCueBytes(name), encoding);
        const std::size_t slash = name.rfind('/');
        // Keeps its trailing slash; a sheet named without a folder gives an empty string.
        const std::string folder = slash == std::string::npos ? std::string{} : name.substr(0, slash + 1);
        const std::shared_ptr<const std::vector<TDecoderRow>> images = ImageDecoders(decoders);
        const std::vector<std::string> extensions = ImageExtensions(decoders);
        for (std::size_t f = 0; f < sheet.Files.size(); ++f) {
            const TCueFile& file = sheet.Files[f];
            const TCueFileLocation found = ResolveCueFile(folder, file.Name, IsRegularFile, extensions);
            if (found.Status == TCueFileLocation::flRefused)
                throw EAuException(LineText(file.Line) + "the FILE is outside the sheet's folder");
            if (found.Status == TCueFileLocation::flMissing)
                throw EAuException(LineText(file.Line) + "file not found: " + found.Path);
            const TDecoderRow* row = FindDecoder(*images, found.Path);
            if (row == nullptr) throw EAuException(LineText(file.Line) + "not a supported file type: " + found.Path);
            std::uint32_t rate = 0;
            // -1 stands for an unknown length and is passed on as such to the ranges and the jobs.
            std::int64_t samples = -1;
            try {
                // Opened just to measure the image and closed again before its ranges are made;
                // the conversion opens an input of its own.
                const std::unique_ptr<TAuFileIn> input = row->Create();
                input->SetFileName(found.Path);
                rate = input->SampleRate();
                // A length that is only an estimate cannot say where the last track ends.
                if (input->SizeExact()) samples = input->TotalSamples();
                // Raised inside the try, so that it too gets the sheet's line and the image's path
                // put before it.
                if (rate == 0) throw EAuException("Not a valid audio file");
            } catch (const EAuException& e) {
                // Which of the sheet's files it was, beside the input's own words.
                throw EAuException(LineText(file.Line) + found.Path + ": " + e.what(), e.Reason());
            }
            plan.Images.push_back(found.Path);
            std::string note;
            if (found.Status == TCueFileLocation::flOtherExtension)
                note = file.Name + " read as " + found.Path.substr(found.Path.rfind('/') + 1);
            for (const TCueRange& range : CueTrackRanges(sheet, f, rate, samples)) {
                if (range.Continuation) {
                    // The head of this file ends the track the file before began.
                    const auto begun = std::find_if(plan.Tracks.rbegin(), plan.Tracks.rend(),
                                                    [&](const TCueTrackJob& t) { return t.Number == range.Number; });
                    // The search runs backwards to reach the latest track of that number. An End
                    // of 0 would add an empty part; -1, meaning up to the file's end, is kept.
                    if (begun != plan.Tracks.rend() && range.End != 0)
                        begun->FollowingParts.push_back({found.Path, range.First, range.End});
                    continue;
                }
                plan.Tracks.push_back(TrackJob(sheet, range, found.Path, samples, images));
                plan.Tracks.back().Note = note;
            }
        }
    } catch (const EAuException& e) {
        // Caught ahead of std::exception to keep the reason. The window's job calls this without a
        // try of its own, so an exception let through would end its whole list instead of failing
        // one sheet.
        plan = {FailureText(e.what(), e.Reason()), {}, {}};
    } catch (const std::exception& e) {
        plan = {e.what(), {}, {}};
    }
    return plan;
}

// An empty result tells the caller to convert the image whole; a plan with Failure set means that
// a sheet was found but could not be used.
std::optional<TCuePlan> PlanEmbeddedSplit(const std::string& image, const std::vector<TDecoderRow>& decoders) {
    // Looked up in the caller's own table, without the WAV row that ImageDecoders adds.
    const TDecoderRow* row = FindDecoder(decoders, image);
    if (row == nullptr) return std::nullopt;
    TCuePlan plan;
    try {
        const std::unique_ptr<TAuFileIn> input = row->Create();
        input->SetFileName(image);
        const std::uint32_t rate = input->SampleRate();
        if (rate == 0) return std::nullopt;
        const std::int64_t samples = input->SizeExact() ? input->TotalSamples() : -1;
        const TTagList tags = row->Tags ? row->Tags(*input, image) : TTagList{};
        // The extension decides where to look: a FLAC file is searched for its comment and block,
        // any other image for an APEv2 item.
        const bool flac = Lower(std::string(ExtensionOf(image))) == ".flac";
        const TFlacCue flacCue = flac ? FlacCue(image) : TFlacCue{};
        const std::string text = flac ? flacCue.Text : ApeCueSheet(image);
        const std::optional<std::vector<std::uint8_t>>& block = flacCue.Block;
        if (text.empty() && !block) return std::nullopt;
        TCueSheet sheet;
        std::vector<TCueRange> ranges;
        if (!text.empty()) {
            sheet = ParseCueSheet(text, "UTF-8");
            // Whatever file it names, the sheet is of the file that holds it.
            if (sheet.Files.size() != 1) throw EAuException("The embedded cue sheet names more than one file");
            ranges = CueTrackRanges(sheet, 0, rate, samples);
        } else {
            // The block gives times but no texts, so `sheet` stays empty here and the album fields
            // can come only from the image's tags below.
            ranges = FlacCueSheetRanges(*block, samples);
        }
        // The image's own tags stand in for the fields the sheet leaves out.
        if (sheet.Title.empty()) sheet.Title = TagText(tags, "album");
        if (sheet.Performer.empty()) sheet.Performer = TagText(tags, "artist");
        for (const char* key : {"DATE", "GENRE"})
            if (sheet.Remark(key).empty() && !TagText(tags, Lower(key)).empty())
                sheet.Remarks.emplace_back(key, TagText(tags, Lower(key)));
        // Made even though the image's row came from `decoders`: the jobs need a table they own,
        // as they may outlive the caller's.
        const std::shared_ptr<const std::vector<TDecoderRow>> images = ImageDecoders(decoders);
        plan.Images.push_back(image);
        for (const TCueRange& range : ranges) plan.Tracks.push_back(TrackJob(sheet, range, image, samples, images));
    } catch (const EAuException& e) {
        plan = {FailureText(e.what(), e.Reason()), {}, {}};
    } catch (const std::exception& e) {
        plan = {e.what(), {}, {}};
    }
    return plan;
}

}  // namespace corvanel
