#pragma once

#include <stdexcept>
#include <string>

namespace corvanel {

// The one exception type through which audio components report failures.
// The message is English text meant for a log or a report line. Where the
// system gave a reason ("Permission denied", "No space left on device"), it
// travels beside the message, so that the message itself keeps its fixed form
// and a front end can still say why.
class EAuException : public std::runtime_error {
public:
    explicit EAuException(const std::string& message, std::string reason = {})
        : std::runtime_error(message), FReason(std::move(reason)) {}

    const std::string& Reason() const { return FReason; }

private:
    std::string FReason;
};

// The system's text for an errno value.
std::string SystemReason(int error);

}  // namespace corvanel
