#include "app/FileConversion.h"

#include <chrono>

#include "app/OutputNames.h"

namespace corvanel {

std::string FailureText(const std::string& message, const std::string& reason) {
    if (reason.empty()) return message;
    // "Cannot create file X: Permission denied", but a message that is a
    // sentence of its own is followed by the reason's sentence.
    return message + (!message.empty() && message.back() == '.' ? " " : ": ") + reason;
}

TJobReport ConvertFile(const std::string& source, TAuFileOut& writer, std::mutex& writerLock,
                       const TConversionSettings& settings, const TInputMaker& makeInput) {
    if (!IsRegularFile(source)) return {IsFolder(source) ? TJobReport::jrFolder : TJobReport::jrMissing, source, {}, {}};
    const TDecoderRow* row = FindDecoder(*settings.Decoders, source);
    if (row == nullptr) return {TJobReport::jrUnsupported, source, {}, {}};
    const std::string destination = OutputNameFor(source, settings.OutputFolder, settings.OutputFolderSettled);
    // Writing the output would replace the source itself (the same name, or
    // a link to it): the source is worth more than its copy.
    if (SameFile(source, destination))
        return {TJobReport::jrFailed, source, destination, "the output would replace the source"};

    std::unique_ptr<TAuInput> input;
    if (makeInput) {
        input = makeInput(*row, source);
    } else {
        auto fileInput = row->Create();
        fileInput->SetFileName(source);
        input = std::move(fileInput);
    }
    {
        std::lock_guard lock(writerLock);
        writer.SetInput(input.get());
        writer.SetFileName(destination);
        writer.SetDelay(0);
        writer.Run();
    }
    // The park signal ends the wait at once; the 100 ms bound only paces the
    // check for a stop.
    // A stop is asked for again at every check: one that came while the run
    // was still starting would otherwise be lost.
    while (!writer.WaitWorkerIdle(std::chrono::milliseconds(100))) {
        if (settings.StopWanted && settings.StopWanted()) writer.Stop(true);
    }
    writer.Stop(false);
    const std::string failure = FailureText(writer.ErrorMessage(), writer.ErrorReason());
    const TRunEnd end = writer.RunEnd();
    // The writer is idle; it must not keep a reference to an input about to
    // go, and a progress reader must not find one.
    {
        std::lock_guard lock(writerLock);
        writer.SetInput(nullptr);
    }
    input.reset();
    if (end == reStopped) return {TJobReport::jrInterrupted, source, destination, {}};
    if (end == reFailed)
        return {TJobReport::jrFailed, source, destination, failure.empty() ? "Unknown failure" : failure};
    return {TJobReport::jrConverted, source, destination, {}};
}

}  // namespace corvanel
