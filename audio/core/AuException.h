#pragma once

#include <stdexcept>
#include <string>

namespace corvanel {

// The one exception type through which audio components report failures.
// The message is English text meant for a log or a report line.
class EAuException : public std::runtime_error {
public:
    explicit EAuException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace corvanel
