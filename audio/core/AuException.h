#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvanel {

// The one exception type through which audio components report failures.
// The message is English text meant for a log or a report line. Where the
// system gave a reason ("Permission denied", "Too many open files"), it
// travels beside the message, so that the message itself keeps its fixed form
// and a front end can still say why. Damage and a source that ends early
// also carry the sample, from the file's start, where the failure lies.
class EAuException : public std::runtime_error {
public:
    explicit EAuException(const std::string& message, std::string reason = {}, std::int64_t sample = -1)
        : std::runtime_error(message), FReason(std::move(reason)), FSample(sample) {}

    // "The file is damaged at sample N": the damaged part begins at `sample`.
    static EAuException Damaged(std::int64_t sample);
    // "The file ends early: N of M samples": the data ran out after
    // `delivered` of the `stated` samples.
    static EAuException EndsEarly(std::int64_t delivered, std::int64_t stated);

    // "Cannot read file NAME" with the system's reason for errno `error`: a
    // read the system refused inside a library that only learns it failed.
    static EAuException ReadFailed(const std::string& fileName, int error);

    const std::string& Reason() const { return FReason; }
    // Where the failure lies in samples from the file's start; -1 when it
    // has no place in the audio.
    std::int64_t Sample() const { return FSample; }

private:
    std::string FReason;
    std::int64_t FSample;
};

// The messages of EAuException::EndsEarly and EAuException::Damaged, for
// callers that compare texts or count the position themselves.
std::string EndsEarlyMessage(std::int64_t delivered, std::int64_t stated);
std::string DamagedMessage(std::int64_t sample);

// The system's text for an errno value.
std::string SystemReason(int error);

}  // namespace corvanel
