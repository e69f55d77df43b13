#include "engine/background_lookup.hpp"

#include "engine/lookup_threads.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

namespace qm {
namespace {

std::optional<asio::ip::udp::endpoint> resolve_ipv4(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    std::optional<asio::ip::udp::endpoint> endpoint;
    for (const addrinfo* a = found; a && !endpoint; a = a->ai_next) {
        if (a->ai_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        endpoint = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port);
    }
    ::freeaddrinfo(found);
    return endpoint;
}

}  // namespace

struct BackgroundLookup::Slot {
    std::mutex mutex;
    bool running = false;
    std::optional<Outcome> outcome;
};

BackgroundLookup::BackgroundLookup() : slot_(std::make_shared<Slot>()) {}

void BackgroundLookup::start(const std::string& host, std::uint16_t port)
{
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->running)
            return;
        slot_->running = true;
        slot_->outcome.reset();
    }
    // The thread holds the slot, not this object: it may finish after the
    // run that started it has ended, but never after the program.
    start_lookup_thread([slot = slot_, host, port] {
        auto endpoint = resolve_ipv4(host, port);
        std::lock_guard lock(slot->mutex);
        slot->running = false;
        slot->outcome = Outcome{endpoint};
    });
}

bool BackgroundLookup::running() const
{
    std::lock_guard lock(slot_->mutex);
    return slot_->running;
}

std::optional<BackgroundLookup::Outcome> BackgroundLookup::take()
{
    std::lock_guard lock(slot_->mutex);
    std::optional<Outcome> outcome;
    outcome.swap(slot_->outcome);
    return outcome;
}

}  // namespace qm
