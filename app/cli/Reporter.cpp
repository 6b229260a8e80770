#include "app/cli/Reporter.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "app/OutputNames.h"
#include "app/cli/ReportText.h"

namespace corvanel {
namespace {

// Writes all of `text`; false when the system refused part of it.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const char* StatusWord(TFileResult::TStatus status) {
    switch (status) {
        case TFileResult::fsConverted: return "converted";
        case TFileResult::fsKept:
        case TFileResult::fsSkipped: return "skipped";
        case TFileResult::fsFailed: return "failed";
        case TFileResult::fsInterrupted: return "interrupted";
    }
    return "failed";
}

// Columns a UTF-8 text takes at most: characters from U+1000 on count two,
// since a line that wraps breaks the redraw and one a little short does not.
std::size_t Columns(const std::string& text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if ((byte & 0xc0) == 0x80) continue;
        columns += byte >= 0xe1 ? 2 : 1;
    }
    return columns;
}

// The text without its first characters, so that it takes at most `columns`.
std::string KeepEnd(const std::string& text, std::size_t columns) {
    std::size_t start = 0;
    while (start < text.size() && Columns(text.substr(start)) > columns) {
        ++start;
        while (start < text.size() && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) ++start;
    }
    return text.substr(start);
}

std::size_t TerminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The least room the progress line leaves the name before it drops the
// time left, then the speed: a name cut to a few letters names nothing.
constexpr std::size_t kNameRoom = 12;

}  // namespace

std::string ReportLine(const TFileResult& r) {
    char track[24] = "";
    if (r.Track >= 0) std::snprintf(track, sizeof track, " track %02d", r.Track);
    const std::string source = QuoteName(r.Source) + track;
    switch (r.Status) {
        case TFileResult::fsConverted:
            return "converted: " + source + " -> " + QuoteName(r.Destination) +
                   (r.Message.empty() ? "" : " (" + EscapeControls(r.Message) + ")");
        case TFileResult::fsInterrupted: return "interrupted: " + source;
        default: return std::string(StatusWord(r.Status)) + ": " + source + ": " + EscapeControls(r.Message);
    }
}

std::string ReportJson(const TFileResult& r) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",\"samples\":%" PRId64 ",\"seconds\":%.3f}\n", r.Samples, r.Seconds);
    // A track of a sheet says which; a whole file's object is as it was.
    const std::string track = r.Track >= 0 ? ",\"track\":" + std::to_string(r.Track) : std::string();
    return "{\"source\":" + JsonString(r.Source) + track +
           ",\"destination\":" + (r.Destination.empty() ? "null" : JsonString(r.Destination)) + ",\"status\":\"" +
           StatusWord(r.Status) + "\",\"message\":" + JsonString(r.Message) + numbers;
}

TFileResult ResultOf(const TJobReport& report) {
    TFileResult r;
    r.Source = report.Source;
    r.Destination = report.Destination;
    r.Message = report.Message;
    switch (report.Outcome) {
        case TJobReport::jrConverted: r.Status = TFileResult::fsConverted; break;
        case TJobReport::jrMissing:
            r.Status = TFileResult::fsSkipped;
            r.Message = "no such file";
            break;
        case TJobReport::jrFolder:
            r.Status = TFileResult::fsSkipped;
            r.Message = "is a folder";
            break;
        case TJobReport::jrUnsupported:
            r.Status = TFileResult::fsSkipped;
            r.Message = "not a supported file type";
            break;
        case TJobReport::jrFailed: r.Status = TFileResult::fsFailed; break;
        case TJobReport::jrInterrupted: r.Status = TFileResult::fsInterrupted; break;
    }
    return r;
}

TReporter::TReporter(bool quiet, std::size_t total, const std::string& reportFile, std::FILE* lines)
    : Quiet(quiet), Total(total), Lines(lines), Terminal(::isatty(::fileno(lines)) != 0), ReportName(reportFile) {
    if (reportFile.empty()) return;
    ReportFd = ::open(reportFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (ReportFd < 0) throw std::runtime_error("cannot open the report " + reportFile + ": " + std::strerror(errno));
    // A run killed by a full disk may have left part of a line: ours start
    // on a line of their own.
    char last = '\n';
    const off_t size = ::lseek(ReportFd, 0, SEEK_END);
    if (size > 0 && ::pread(ReportFd, &last, 1, size - 1) == 1 && last != '\n') WriteAll(ReportFd, "\n");
}

TReporter::~TReporter() {
    if (ReportFd >= 0) ::close(ReportFd);
}

void TReporter::Report(const TFileResult& result) {
    std::lock_guard lock(Lock);
    ClearProgress();
    const TFileResult::TStatus status = result.Status;
    const bool fine = status == TFileResult::fsConverted || status == TFileResult::fsKept;
    // -q keeps what asks for a look: a failure, a skip -n did not ask for,
    // a converted file with a note (damage concealed, PCM kept).
    const bool noted = status == TFileResult::fsConverted && !result.Message.empty();
    // A closed or full standard error loses the line, nothing more.
    if (!Quiet || !fine || noted) std::fprintf(Lines, "%s\n", ReportLine(result).c_str());
    if (!fine) AllFine = false;
    ++Done;
    switch (status) {
        case TFileResult::fsConverted: ++Converted; break;
        case TFileResult::fsKept:
        case TFileResult::fsSkipped: ++Skipped; break;
        case TFileResult::fsFailed: ++Failed; break;
        case TFileResult::fsInterrupted: ++Stopped; break;
    }
    WriteReport(result);
}

void TReporter::WriteReport(const TFileResult& r) {
    if (ReportFd < 0) return;
    if (WriteAll(ReportFd, ReportJson(r))) return;
    // Once is enough: the status says the rest.
    std::fprintf(Lines, "corvanel-convert: cannot write the report %s: %s\n", QuoteName(ReportName).c_str(),
                 std::strerror(errno != 0 ? errno : ENOSPC));
    ::close(ReportFd);
    ReportFd = -1;
    AllFine = false;
}

void TReporter::Progress(const TProgressView& view) {
    if (Quiet || !Terminal) return;
    std::lock_guard lock(Lock);
    char text[96];
    std::string share;
    if (view.Percent >= 0) {
        std::snprintf(text, sizeof text, "  %3d%%", view.Percent);
        share = text;
    }
    std::string speed;
    if (view.Speed > 0) {
        std::snprintf(text, sizeof text, view.Speed < 10 ? "  %.1fx" : "  %.0fx", view.Speed);
        speed = text;
    }
    std::snprintf(text, sizeof text, "  %zu of %zu done", Done, Total);
    const std::string done = text;
    // The rest of the batch takes what it took so far for each share of its
    // sources' bytes; nothing before a share is done to measure by.
    std::string left;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (view.BatchDone > 0.001 && view.BatchDone <= 1)
        left = ", " + DurationText(elapsed * (1 - view.BatchDone) / view.BatchDone) + " left";
    // A line longer than the terminal would wrap, and "\r" would then redraw
    // only its last part; the name gives way, keeping its end, and below a
    // few letters of it the time left and then the speed give way to it.
    const std::size_t width = TerminalColumns(::fileno(Lines)) - 1;
    std::string tail;
    for (const std::string& candidate : {share + speed + done + left, share + speed + done, share + done}) {
        tail = candidate;
        if (width >= tail.size() + kNameRoom) break;
    }
    const std::string name = EscapeControls(std::string(FinalComponent(view.Name)));
    const std::size_t room = width > tail.size() + 4 ? width - tail.size() : 4;
    const std::string shown = Columns(name) <= room ? name : "..." + KeepEnd(name, room - 3);
    std::fprintf(Lines, "\r\033[K%s%s", shown.c_str(), tail.c_str());
    std::fflush(Lines);
    Shown = true;
}

void TReporter::Finish(bool stopped) {
    std::lock_guard lock(Lock);
    ClearProgress();
    if (Quiet || !Terminal) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    // Files a stop kept from starting were not converted either.
    const std::size_t interrupted = stopped ? Total - Converted - Skipped - Failed : Stopped;
    std::string counts = std::to_string(Converted) + " converted, " + std::to_string(Skipped) + " skipped, " +
                         std::to_string(Failed) + " failed";
    if (interrupted > 0) counts += ", " + std::to_string(interrupted) + " interrupted";
    std::fprintf(Lines, "%s in %s\n", counts.c_str(), DurationText(elapsed).c_str());
}

bool TReporter::Success() const {
    std::lock_guard lock(Lock);
    return AllFine;
}

std::size_t TReporter::Interrupted() const {
    std::lock_guard lock(Lock);
    return Stopped;
}

void TReporter::ClearProgress() {
    if (!Shown) return;
    std::fprintf(Lines, "\r\033[K");
    Shown = false;
}

}  // namespace corvanel
