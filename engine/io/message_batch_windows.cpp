#include "engine/io/message_batch.hpp"

#include "platform/socket_error.hpp"

#include <vector>

// No batch call here: one non-blocking recvfrom or sendto per datagram. The
// sockets are non-blocking already (the loop's sockets and the relay socket
// are set so), which is what a Linux call's MSG_DONTWAIT asks.

namespace qm {

namespace {

struct Slot {
    char* data = nullptr;
    std::size_t size = 0;
    sockaddr* address = nullptr;
    int address_size = 0;
    std::size_t length = 0;
    // A send from two buffers: `head` goes in front of `data`.
    char* head = nullptr;
    std::size_t head_size = 0;
};

}  // namespace

struct MessageBatch::Slots {
    std::vector<Slot> slots;
};

MessageBatch::MessageBatch(std::size_t capacity) : capacity_(capacity), slots_(new Slots{std::vector<Slot>(capacity)})
{
}

MessageBatch::~MessageBatch() = default;

void MessageBatch::set(std::size_t i, void* data, std::size_t size, void* address, socklen_t address_size)
{
    slots_->slots[i] = {static_cast<char*>(data), size, static_cast<sockaddr*>(address), address_size, 0};
}

void MessageBatch::set_with_head(std::size_t i, const void* head, std::size_t head_size, const void* data,
                                 std::size_t size)
{
    Slot& s = slots_->slots[i];
    s = {static_cast<char*>(const_cast<void*>(data)), size, nullptr, 0, 0};
    s.head = static_cast<char*>(const_cast<void*>(head));
    s.head_size = head_size;
}

std::size_t MessageBatch::length(std::size_t i) const
{
    return slots_->slots[i].length;
}

// Winsock coalesces no receives: every slot holds one datagram.
void MessageBatch::want_segment_sizes(bool) {}

std::size_t MessageBatch::segment_size(std::size_t) const
{
    return 0;
}

bool MessageBatch::truncated(std::size_t) const
{
    return false;
}

std::size_t MessageBatch::receive(native_socket fd, std::size_t count, std::error_code& ec)
{
    std::size_t got = 0;
    for (; got < count; ++got) {
        Slot& s = slots_->slots[got];
        int address_size = s.address_size;
        const int n =
            ::recvfrom(fd, s.data, static_cast<int>(s.size), 0, s.address, s.address ? &address_size : nullptr);
        if (n == SOCKET_ERROR) {
            const std::error_code error = last_socket_error();
            if (got == 0) {
                ec = error;
                return 0;
            }
            break;  // what came is handed over; the error comes again on the next call
        }
        s.length = static_cast<std::size_t>(n);
    }
    ec.clear();
    return got;
}

std::size_t MessageBatch::send(native_socket fd, std::size_t count, std::error_code& ec)
{
    std::size_t sent = 0;
    for (; sent < count; ++sent) {
        const Slot& s = slots_->slots[sent];
        int n;
        if (s.head) {
            WSABUF buffers[2] = {{static_cast<ULONG>(s.head_size), s.head}, {static_cast<ULONG>(s.size), s.data}};
            DWORD bytes = 0;
            n = ::WSASendTo(fd, buffers, 2, &bytes, 0, s.address, s.address_size, nullptr, nullptr) == 0
                    ? static_cast<int>(bytes)
                    : SOCKET_ERROR;
        } else {
            n = s.address ? ::sendto(fd, s.data, static_cast<int>(s.size), 0, s.address, s.address_size)
                          : ::send(fd, s.data, static_cast<int>(s.size), 0);
        }
        if (n == SOCKET_ERROR) {
            const std::error_code error = last_socket_error();
            if (sent == 0) {
                ec = error;
                return 0;
            }
            break;
        }
    }
    ec.clear();
    return sent;
}

}  // namespace qm
