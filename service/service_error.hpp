#pragma once

#include <stdexcept>

namespace qm {

// Every failure of the service client: one message, ready to show to the user.
// The message never holds the token or the status URL's query.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request ended by its caller's abort check (TransportOptions), not by any
// fault of the service.
class RequestAborted : public ServiceError {
public:
    RequestAborted() : ServiceError("The request was stopped.") {}
};

}  // namespace qm
