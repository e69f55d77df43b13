#include "engine/data_path/relay_watch.hpp"

#include "engine/run/warning_texts.hpp"
#include "engine/task/clock.hpp"
#include "platform/socket_error.hpp"
#include "text/address_text.hpp"

#include <utility>

namespace qm {

namespace {

std::uint32_t network_order(const asio::ip::udp::endpoint& relay)
{
    return htonl(relay.address().to_v4().to_uint());
}

std::string address_of(const asio::ip::udp::endpoint& relay)
{
    return address_text(relay.address().to_string(), relay.port());
}

}  // namespace

RelayWatch::RelayWatch(native_socket relay_fd, const asio::ip::udp::endpoint& relay, StatusSink push)
    : fd_(relay_fd), relay_(relay), relay_ip_(network_order(relay)), push_(std::move(push))
{
    report_refusals(fd_);
}

void RelayWatch::take()
{
    refused_since_hello_ += take_refusals(fd_, relay_ip_);
}

void RelayWatch::hello_due()
{
    take();
    // A refusal comes back within the round trip: none since the last HELLO
    // means that one went through.
    refusing_ = refused_since_hello_ > 0;
    refused_since_hello_ = 0;
    report();
}

void RelayWatch::move(const asio::ip::udp::endpoint& relay)
{
    take();  // the old address's, dropped with it
    relay_ = relay;
    relay_ip_ = network_order(relay);
    refused_since_hello_ = 0;
    refusing_ = false;
    // Said with the next HELLO or lookup answer, whichever comes first, so
    // that a move and the answer that brought it make one change.
}

void RelayWatch::lookup_failed(const std::string& why)
{
    if (lookup_error_ == why)
        return;
    lookup_error_ = why;
    report();
}

void RelayWatch::lookup_answered()
{
    lookup_error_.reset();
    report();
}

void RelayWatch::report()
{
    std::string message;
    if (refusing_)
        message = engine_text::relay_refuses(address_of(relay_));
    if (lookup_error_)
        message.append(message.empty() ? "" : ". ")
            .append(engine_text::relay_lookup_failed(*lookup_error_, relay_.address().to_string()));
    const bool holding = !message.empty();
    if (message == message_)
        return;  // nothing new: still clear, or still the same text
    if (!holding) {
        // Over: said by what held last.
        message = held_refusal_ ? engine_text::relay_takes_hellos(address_of(relay_), held_lookup_error_)
                                : engine_text::relay_lookup_answers(relay_.address().to_string());
    } else if (!holds()) {
        since_ = local_hms();
    }
    held_refusal_ = holding && refusing_;
    held_lookup_error_ = holding && lookup_error_;
    message_ = holding ? message : std::string();
    if (push_)
        push_(WarningEvent{Trouble::relay, holding, message, since_});
}

}  // namespace qm
