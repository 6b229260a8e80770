/*
 * Prints what is known about an audio file or a cue sheet as key=value lines, without converting
 * anything. PrintFileInfo turns away names it can't describe, sends cue sheets through
 * PrintCueInfo to PrintCueSheet, and opens other files with the decoder that fits. An empty result
 * means the description was printed; otherwise the TJobReport says why not, and the exceptions
 * caught on the way become failed reports. Within a cue sheet, trouble in opening one image
 * becomes a file_error line instead, so the rest of the sheet is still printed. PrintFormats
 * stands apart and lists the decoder table.
 */
#include "app/cli/FileInfo.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "app/CueSplit.h"
#include "app/FileConversion.h"
#include "app/OutputNames.h"
#include "app/cli/ReportText.h"
#include "audio/inputs/DecoderTable.h"
#include "audio/tags/CueSheet.h"

namespace corvanel {

namespace {

// mm:ss.sss, to the nearest millisecond.
std::string Clock(std::int64_t samples, std::uint32_t rate) {
    // Adding half the rate before dividing rounds to the nearest millisecond. Rounding comes
    // before the split into fields so that it can carry: 2645983 samples at 44100 are just under a
    // minute, give 60000 ms and print as 01:00.000. The rate must not be zero. Minutes aren't
    // wrapped into hours, so an hour prints as 60:00.000.
    const std::int64_t ms = (samples * 1000 + rate / 2) / rate;
    char text[48];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 60000, ms / 1000 % 60, ms % 1000);
    return text;
}

// An empty value prints no line at all, so a reader of the output sees a missing key rather than
// an empty one.
void PrintValue(std::FILE* out, const char* key, const std::string& value) {
    if (!value.empty()) std::fprintf(out, "%s=%s\n", key, QuoteName(value).c_str());
}

// The sheet, then each FILE with what its image says, then each of the
// file's tracks, blocks separated by blank lines.
void PrintCueSheet(const std::string& name, const TCueSheet& sheet, std::FILE* out) {
    std::fprintf(out, "cue=%s\n", QuoteName(name).c_str());
    std::fprintf(out, "encoding=%s\n", QuoteName(sheet.Encoding).c_str());
    PrintValue(out, "title", sheet.Title);
    PrintValue(out, "performer", sheet.Performer);
    PrintValue(out, "songwriter", sheet.Songwriter);
    PrintValue(out, "catalog", sheet.Catalog);
    for (const auto& [key, value] : sheet.Remarks)
        std::fprintf(out, "rem_%s=%s\n", QuoteName(key).c_str(), QuoteName(value).c_str());
    const std::size_t slash = name.rfind('/');
    // The folder keeps its slash, so "a/b.cue" gives "a/", and a bare "b.cue" gives an empty
    // string. File names in the sheet are resolved against it.
    const std::string folder = slash == std::string::npos ? std::string{} : name.substr(0, slash + 1);
    const std::vector<std::string> extensions = ImageExtensions();
    // Fetched once and held for the whole loop, so that the row found in the table stays valid
    // while its decoder is created.
    const std::shared_ptr<const std::vector<TDecoderRow>> images = ImageDecoders(StandardDecoderTable());
    for (std::size_t f = 0; f < sheet.Files.size(); ++f) {
        const TCueFile& file = sheet.Files[f];
        const TCueFileLocation found = ResolveCueFile(folder, file.Name, IsRegularFile, extensions);
        // A refused name is shown as the sheet writes it. Otherwise the resolved path is shown,
        // and file_named adds the sheet's own name when the image was found under another
        // extension.
        std::fprintf(out, "\nfile=%s\n", QuoteName(found.Status == TCueFileLocation::flRefused ? file.Name : found.Path).c_str());
        if (found.Status == TCueFileLocation::flOtherExtension)
            std::fprintf(out, "file_named=%s\n", QuoteName(file.Name).c_str());
        std::string problem;
        std::uint32_t rate = 0;
        // A negative count means that the length is unknown, both here and in the call to
        // CueTrackRanges.
        std::int64_t samples = -1;
        if (found.Status == TCueFileLocation::flRefused) {
            problem = "Cue sheet line " + std::to_string(file.Line) + ": the FILE is outside the sheet's folder";
        } else if (found.Status == TCueFileLocation::flMissing) {
            problem = "File not found";
        } else if (const TDecoderRow* row = FindDecoder(*images, found.Path)) {
            try {
                std::unique_ptr<TAuFileIn> input = row->Create();
                input->SetFileName(found.Path);
                rate = input->SampleRate();
                samples = input->TotalSamples();
            } catch (const EAuException& e) {
                problem = FailureText(e.what(), e.Reason());
                // SampleRate may have succeeded before TotalSamples threw. Both values are reset
                // so that a half-read image is treated like one that couldn't be opened.
                rate = 0;
                samples = -1;
            } catch (const std::exception& e) {
                problem = e.what();
                rate = 0;
                samples = -1;
            }
        }
        if (rate > 0) {
            std::fprintf(out, "sample_rate=%" PRIu32 "\nsamples=%" PRId64 "\n", rate, samples);
            if (samples >= 0)
                std::fprintf(out, "duration=%.3f\n", static_cast<double>(samples) / rate);
            else
                std::fprintf(out, "duration=unknown\n");
        } else {
            // Without the image, the sheet still gives every start, and
            // every length but the last, at the CD's rate.
            std::fprintf(out, "duration=unknown\n");
            // CueTrackRanges and Clock both need a rate, and Clock divides by it. Cue sheets count
            // 75 frames a second, so at 44100 each frame is exactly 588 samples and the sheet's
            // times convert without rounding.
            rate = 44100;
        }
        std::vector<TCueRange> ranges;
        try {
            // The first try uses the image's length, which can give the last track an end. If that
            // throws, the second call passes -1 for an unknown length and keeps the rate. Should
            // it throw as well, the exception leaves this function and PrintCueInfo reports the
            // sheet as failed, after the lines already printed.
            ranges = CueTrackRanges(sheet, f, rate, samples);
        } catch (const EAuException& e) {
            // A track past the image's end: the sheet's own times, still.
            problem = e.what();
            ranges = CueTrackRanges(sheet, f, rate, -1);
        }
        // Printed only now because working out the ranges can also set the problem. It still comes
        // before the first track, so it belongs to the file's block.
        if (!problem.empty()) std::fprintf(out, "file_error=%s\n", QuoteName(problem).c_str());
        for (const TCueRange& range : ranges) {
            std::fprintf(out, "\ntrack=%02d\n", range.Number);
            if (range.Continuation) std::fprintf(out, "continued=yes\n");
            std::fprintf(out, "start=%s\n", Clock(range.First, rate).c_str());
            // A negative End means that the range runs to an unknown end, so the length line is
            // left out.
            if (range.End >= 0) std::fprintf(out, "length=%s\n", Clock(range.End - range.First, rate).c_str());
            // Track 0 is the audio before track 1, and a continued range isn't the start of its
            // track, so neither gets a title or performer.
            if (range.Number == 0 || range.Continuation) continue;
            if (const TCueTrack* track = TrackNumbered(sheet, range.Number)) {
                PrintValue(out, "title", track->Title);
                PrintValue(out, "performer", track->Performer);
            }
        }
    }
}

// --info on a cue sheet: the sheet's tracks, timed by its images.
std::optional<TJobReport> PrintCueInfo(const std::string& name, std::FILE* out, bool blankLineFirst) {
    try {
        // Reading and parsing finish before anything is written, so a sheet that can't be read
        // leaves no output, not even the blank line.
        const TCueSheet sheet = ParseCueSheet(ReadCueBytes(name));
        if (blankLineFirst) std::fputc('\n', out);
        PrintCueSheet(name, sheet, out);
    } catch (const EAuException& e) {
        // EAuException has its own handler because it carries a Reason, which FailureText takes
        // along with the message.
        return TJobReport{TJobReport::jrFailed, name, {}, FailureText(e.what(), e.Reason())};
    } catch (const std::exception& e) {
        return TJobReport{TJobReport::jrFailed, name, {}, e.what()};
    }
    return std::nullopt;
}

}  // namespace

std::optional<TJobReport> PrintFileInfo(const std::string& name, std::FILE* out, bool blankLineFirst) {
    // Folders and missing names are told apart here, before any attempt to open them. Cue sheets
    // go next, ahead of the search for a decoder.
    if (!IsRegularFile(name)) return TJobReport{IsFolder(name) ? TJobReport::jrFolder : TJobReport::jrMissing, name, {}, {}};
    if (IsCueSheet(name)) return PrintCueInfo(name, out, blankLineFirst);
    const TDecoderRow* row = FindDecoder(StandardDecoderTable(), name);
    if (row == nullptr) return TJobReport{TJobReport::jrUnsupported, name, {}, {}};
    try {
        std::unique_ptr<TAuFileIn> input = row->Create();
        input->SetFileName(name);
        // The properties are fetched before the first line is printed, so a decoder that throws
        // here leaves no partial block. The check that follows lets through 8, 16, 24 and 32 bits;
        // 12 bits, for example, are reported as invalid.
        const std::uint32_t rate = input->SampleRate();
        const std::uint32_t channels = input->Channels();
        const std::uint32_t bits = input->BitsPerSample();
        const std::int64_t samples = input->TotalSamples();
        // What a conversion would refuse to start with.
        if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0 || bits > 32)
            return TJobReport{TJobReport::jrFailed, name, {}, "Not a valid audio file"};
        // A row may have no tag reader, in which case the list is empty and no tag lines follow.
        // Reading the tags before printing also means that a failure in it leaves the output
        // untouched.
        const TTagList tags = row->Tags ? row->Tags(*input, name) : TTagList{};
        if (blankLineFirst) std::fputc('\n', out);
        std::fprintf(out, "file=%s\n", QuoteName(name).c_str());
        std::fprintf(out, "sample_rate=%" PRIu32 "\nchannels=%" PRIu32 "\nbits_per_sample=%" PRIu32 "\n", rate,
                     channels, bits);
        std::fprintf(out, "samples=%" PRId64 "\n", samples);
        if (samples >= 0 && rate > 0)
            std::fprintf(out, "duration=%.3f\n", static_cast<double>(samples) / rate);
        else
            std::fprintf(out, "duration=unknown\n");
        // A tag is the file's own text: quoted as names are, so that a new
        // line in it cannot forge a line of ours, nor an escape reach the
        // terminal.
        for (const auto& [key, text] : tags)
            std::fprintf(out, "%s=%s\n", QuoteName(key).c_str(), QuoteName(text).c_str());
    } catch (const EAuException& e) {
        return TJobReport{TJobReport::jrFailed, name, {}, FailureText(e.what(), e.Reason())};
    } catch (const std::exception& e) {
        return TJobReport{TJobReport::jrFailed, name, {}, e.what()};
    }
    return std::nullopt;
}

void PrintFormats(std::FILE* out) {
    for (const TDecoderRow& row : StandardDecoderTable()) {
        std::string line = row.Name;
        // The tab goes before each extension, so a line is the decoder's name followed by
        // tab-separated extensions, with no tab at the end.
        for (const std::string& extension : row.Extensions) line += '\t' + extension;
        std::fprintf(out, "%s\n", line.c_str());
    }
}

}  // namespace corvanel
