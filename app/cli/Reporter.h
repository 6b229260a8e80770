#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "app/FileConversion.h"

namespace corvanel {

// What became of one name, as the report lines and the JSON report give it.
struct TFileResult {
    enum TStatus { fsConverted, fsKept, fsSkipped, fsFailed, fsInterrupted };
    TStatus Status = fsConverted;
    std::string Source;
    std::string Destination;  // empty: none was settled
    // Skipped and failed: the reason; converted: a note on the output, or empty.
    std::string Message;
    std::int64_t Samples = 0;  // sample frames decoded from the source
    double Seconds = 0;        // wall time the file took
    int Track = -1;            // a track of the cue sheet Source; -1 for a whole file
};

TFileResult ResultOf(const TJobReport& report);

// The line a result gives on standard error, without its newline.
std::string ReportLine(const TFileResult& result);
// The object a result adds to the JSON report, with its newline.
std::string ReportJson(const TFileResult& result);

// What the progress line shows of the file at hand.
struct TProgressView {
    std::string Name;
    std::int32_t Percent = -1;  // -1: unknown
    double Speed = 0;           // audio seconds per second; 0: not known yet
    double BatchDone = -1;      // share of the whole batch done, 0 to 1; -1: unknown
};

// Serialises the report lines and the progress line on standard error, and
// the JSON report: one object a line, each written whole by one write(2) on
// a file opened for appending, so that a killed batch leaves whole lines and
// a rerun adds its own after them.
class TReporter {
public:
    // `reportFile` empty: no JSON report. Raises std::runtime_error when the
    // report cannot be opened. The lines go to `lines`, standard error but
    // for tests.
    TReporter(bool quiet, std::size_t total, const std::string& reportFile, std::FILE* lines = stderr);
    TReporter(const TReporter&) = delete;
    TReporter& operator=(const TReporter&) = delete;
    ~TReporter();

    void Report(const TFileResult& result);
    // Redraws the progress line; only on a terminal and without -q.
    void Progress(const TProgressView& view);
    // Clears the progress line and, on a terminal without -q, closes with
    // the counts and the time the batch took. `stopped`: a signal stopped
    // it, and what was not reported counts as interrupted.
    void Finish(bool stopped);
    // Every file converted, or kept by -n, and the report written.
    bool Success() const;
    // Files reported as interrupted.
    std::size_t Interrupted() const;

private:
    void ClearProgress();
    void WriteReport(const TFileResult& result);

    mutable std::mutex Lock;
    const bool Quiet;
    const std::size_t Total;
    std::FILE* const Lines;
    const bool Terminal;
    const std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
    std::string ReportName;
    int ReportFd = -1;
    std::size_t Done = 0;
    std::size_t Converted = 0;
    std::size_t Skipped = 0;  // kept by -n too
    std::size_t Failed = 0;
    std::size_t Stopped = 0;
    bool Shown = false;
    bool AllFine = true;
};

}  // namespace corvanel
