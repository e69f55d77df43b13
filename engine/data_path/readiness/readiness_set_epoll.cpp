#include "engine/data_path/readiness/readiness_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qm {

struct ReadinessSet::Impl {
    explicit Impl(const asio::any_io_executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;  // the epoll set, as the loop sees it
    int fd = -1;
};

bool ReadinessSet::available()
{
    return true;
}

ReadinessSet::ReadinessSet(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor))
{
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, asio::system_category(), "epoll_create1");
    std::error_code ec;
    impl_->descriptor.assign(fd, ec);
    if (ec) {
        ::close(fd);
        throw std::system_error(ec);
    }
    impl_->fd = fd;
}

ReadinessSet::~ReadinessSet()
{
    close();
}

bool ReadinessSet::add(int fd, void* key, std::error_code& ec)
{
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered; errors are reported without asking
    event.data.ptr = key;
    if (::epoll_ctl(impl_->fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        ec = std::error_code(errno, asio::system_category());
        return false;
    }
    ec.clear();
    return true;
}

void ReadinessSet::remove(int fd)
{
    if (impl_->fd >= 0)
        ::epoll_ctl(impl_->fd, EPOLL_CTL_DEL, fd, nullptr);
}

std::size_t ReadinessSet::take_ready(std::span<void*> out)
{
    if (impl_->fd < 0 || out.empty())
        return 0;
    constexpr std::size_t MOST = 256;
    std::array<epoll_event, MOST> events;
    const int wanted = static_cast<int>(std::min(out.size(), MOST));
    int got;
    do {
        got = ::epoll_wait(impl_->fd, events.data(), wanted, 0);
    } while (got < 0 && errno == EINTR);
    for (int i = 0; i < got; ++i)
        out[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].data.ptr;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void ReadinessSet::async_wait(std::function<void(std::error_code)> handler)
{
    // The loop re-arms a descriptor when a wait on it starts, and the set's
    // descriptor reads as ready while any socket in it is: a wait started
    // with sockets ready ends at once (pinned by the set's tests).
    impl_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [handler = std::move(handler)](const std::error_code& ec) { handler(ec); });
}

void ReadinessSet::close()
{
    if (impl_->fd < 0)
        return;
    std::error_code ignored;
    impl_->descriptor.close(ignored);  // closes the set's descriptor too
    impl_->fd = -1;
}

}  // namespace qm
