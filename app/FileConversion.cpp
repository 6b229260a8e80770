#include "app/FileConversion.h"

#include <cstdio>

#include "app/OutputNames.h"
#include "audio/core/ChainedInput.h"
#include "audio/tags/TagFields.h"
#include "audio/wave/WaveTagChunks.h"

namespace corvanel {

std::string FailureText(const std::string& message, const std::string& reason) {
    if (reason.empty()) return message;
    // "Cannot create file X: Permission denied", but a message that is a
    // sentence of its own is followed by the reason's sentence.
    return message + (!message.empty() && message.back() == '.' ? " " : ": ") + reason;
}

std::string ConcealmentNote(const TConcealment& concealed) {
    if (concealed.Frames <= 0) return {};
    const std::string frames = std::to_string(concealed.Frames) + (concealed.Frames == 1 ? " frame" : " frames");
    if (concealed.SampleRate == 0 || concealed.FirstSample < 0) return "damaged: " + frames + " concealed";
    // Tenths of a second, rounded down: the place to listen at, not a sample.
    const std::int64_t tenths = concealed.FirstSample * 10 / concealed.SampleRate;
    char at[48];
    std::snprintf(at, sizeof at, "%lld:%02lld.%lld", static_cast<long long>(tenths / 600),
                  static_cast<long long>(tenths / 10 % 60), static_cast<long long>(tenths % 10));
    return "damaged: " + frames + " concealed near " + at;
}

namespace {

// The chunks that carry the source's tags, read through an input of their
// own: the run's input may be one of segments, and the same bytes must come
// out whichever decodes the file. A track of a cue sheet takes the sheet's
// texts, and the cover of the image it is cut from. A source whose tags
// cannot be read gets none; if its audio cannot be read either, the run
// says why. A cover that cannot be read is left out.
std::vector<std::uint8_t> TagChunksOf(const TDecoderRow& row, const std::string& source,
                                      const std::optional<TTagList>& sheetTags) {
    std::optional<TCoverArt> cover;
    try {
        if (row.Cover) cover = row.Cover(source);
    } catch (const std::exception&) {
        cover.reset();
    }
    if (sheetTags) return wav::BuildTagChunks(TagFieldsOf(*sheetTags), cover);
    if (!row.Tags) return wav::BuildTagChunks({}, cover);
    try {
        const std::unique_ptr<TAuFileIn> input = row.Create();
        input->SetFileName(source);
        return wav::BuildTagChunks(TagFieldsOf(row.Tags(*input, source)), cover);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void ApplyRange(TAuStreamedInput& input, const TConversionSettings& settings) {
    if (settings.Ranged()) ApplyRange(input, settings.RangeFirst, settings.RangeEnd);
}

void ApplyRange(TAuStreamedInput& input, std::int64_t first, std::int64_t end) {
    input.SetStartSample(first);
    // EndSample names the range's last sample.
    input.SetEndSample(end < 0 ? -1 : end - 1);
}

std::unique_ptr<TAuFileIn> MakeFileInput(const TDecoderRow& row, const std::string& source) {
    std::unique_ptr<TAuFileIn> input = row.Create();
    input->SetFileName(source);
    input->SetCheckMD5Signature(true);
    return input;
}

TJobReport ConvertFile(const std::string& source, TAuFileOut& writer, std::mutex& writerLock,
                       const TConversionSettings& settings, const TInputMaker& makeInput) {
    if (!IsRegularFile(source)) return {IsFolder(source) ? TJobReport::jrFolder : TJobReport::jrMissing, source, {}, {}};
    const TDecoderRow* row = FindDecoder(*settings.Decoders, source);
    if (row == nullptr) return {TJobReport::jrUnsupported, source, {}, {}};
    const std::string destination = !settings.Destination.empty()
                                        ? settings.Destination
                                        : OutputNameFor(source, settings.OutputFolder, settings.OutputFolderSettled);
    // Writing the output would replace the source itself (the same name, or
    // a link to it): the source is worth more than its copy.
    if (SameFile(source, destination))
        return {TJobReport::jrFailed, source, destination, "the output would replace the source"};
    if (settings.RangeEnd >= 0 && settings.RangeEnd <= settings.RangeFirst)
        return {TJobReport::jrFailed, source, destination, "The track holds no audio"};

    std::unique_ptr<TAuInput> input;
    if (makeInput) {
        input = makeInput(*row, source);
    } else {
        std::unique_ptr<TAuFileIn> fileInput = MakeFileInput(*row, source);
        ApplyRange(*fileInput, settings);
        input = std::move(fileInput);
    }
    if (!settings.FollowingParts.empty()) {
        std::vector<std::unique_ptr<TAuInput>> parts;
        parts.push_back(std::move(input));
        for (const TConversionSettings::TPart& part : settings.FollowingParts) {
            const TDecoderRow* partRow = FindDecoder(*settings.Decoders, part.Source);
            if (partRow == nullptr)
                return {TJobReport::jrFailed, source, destination, "not a supported file type: " + part.Source};
            if (SameFile(part.Source, destination))
                return {TJobReport::jrFailed, source, destination, "the output would replace the source"};
            std::unique_ptr<TAuFileIn> partInput = MakeFileInput(*partRow, part.Source);
            ApplyRange(*partInput, part.First, part.End);
            parts.push_back(std::move(partInput));
        }
        input = std::make_unique<TChainedInput>(std::move(parts));
    }
    input->SetStrictDamage(settings.StrictDamage);
    std::vector<std::uint8_t> tagChunks;
    if (settings.WriteTags)
        tagChunks = TagChunksOf(*row, source, settings.Tags);
    {
        std::lock_guard lock(writerLock);
        // Set for every file, so that a writer that is reused carries no
        // tags of the file before.
        writer.SetTrailingChunks(std::move(tagChunks));
        writer.SetInput(input.get());
        writer.SetFileName(destination);
        writer.SetDelay(0);
    }
    // On this thread: a stop from another one reaches the run through the
    // writer's Stop, or through StopWanted, asked between blocks.
    writer.Execute(settings.StopWanted);
    // Stopped as the job has always stopped it after a file: the next run
    // of the same writer finishes as one a stop was asked of (a file of
    // estimated length is then kept as decoded, not padded to its estimate).
    writer.Stop(false);
    const std::string failure = FailureText(writer.ErrorMessage(), writer.ErrorReason());
    const TRunEnd end = writer.RunEnd();
    // The writer is idle; it must not keep a reference to an input about to
    // go, and a progress reader must not find one.
    {
        std::lock_guard lock(writerLock);
        writer.SetInput(nullptr);
    }
    const std::string note = ConcealmentNote(input->Concealed());
    input.reset();
    if (end == reStopped) return {TJobReport::jrInterrupted, source, destination, {}};
    if (end == reFailed)
        return {TJobReport::jrFailed, source, destination, failure.empty() ? "Unknown failure" : failure};
    return {TJobReport::jrConverted, source, destination, note};
}

}  // namespace corvanel
