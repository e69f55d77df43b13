#include "engine/io/message_batch.hpp"

#include "engine/io/message_headers.hpp"
#include "platform/socket_error.hpp"

#include <cerrno>
#include <vector>

namespace qm {

struct MessageBatch::Slots {
    std::vector<iovec> iovecs;
    std::vector<mmsghdr> headers;
};

MessageBatch::MessageBatch(std::size_t capacity)
    : capacity_(capacity), slots_(new Slots{std::vector<iovec>(capacity), std::vector<mmsghdr>(capacity)})
{
}

MessageBatch::~MessageBatch() = default;

void MessageBatch::set(std::size_t i, void* data, std::size_t size, void* address, socklen_t address_size)
{
    set_message(slots_->headers[i], slots_->iovecs[i], data, size, address, address_size);
}

std::size_t MessageBatch::length(std::size_t i) const
{
    return slots_->headers[i].msg_len;
}

std::size_t MessageBatch::receive(native_socket fd, std::size_t count, std::error_code& ec)
{
    int got;
    do {
        got = ::recvmmsg(fd, slots_->headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        ec = last_socket_error();
        return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(got);
}

std::size_t MessageBatch::send(native_socket fd, std::size_t count, std::error_code& ec)
{
    int sent;
    // A peer that went away is an error like any other, never a signal that
    // ends the process (it can only happen on a socket that is not UDP).
    do {
        sent = ::sendmmsg(fd, slots_->headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        ec = last_socket_error();
        return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(sent);
}

}  // namespace qm
