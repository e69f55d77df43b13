#pragma once

// What a run's data path has carried and dropped so far. The loop thread is
// the only writer; any thread may read a snapshot at any time without a lock
// and without stopping the loop.

#include "engine/data_path/data_path_backend.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

namespace qm {

// The relay socket's UDP offloads (segmented sends toward the relay,
// coalesced receives from it): in use, turned off by the setting, or refused
// by the kernel, with the error number it gave.
struct UdpOffloadFigures {
    bool off_by_setting = false;
    int sends_refused = 0;     // 0: segmented sends in use (unless off by the setting)
    int receives_refused = 0;  // 0: coalesced receives in use (likewise)

    bool operator==(const UdpOffloadFigures&) const = default;
};

struct TrafficFigures {
    std::uint64_t to_local_datagrams = 0;  // remote -> local service
    std::uint64_t to_local_bytes = 0;
    std::uint64_t to_relay_datagrams = 0;  // local service -> remote
    std::uint64_t to_relay_bytes = 0;
    std::uint64_t sessions_open = 0;
    // The sessions of real remotes opened so far: the pseudo remote's is
    // left out, as it is of peers_open.
    std::uint64_t sessions_opened = 0;
    // The open sessions of real remotes: the pseudo remote's is left out.
    std::uint64_t peers_open = 0;
    std::uint64_t dropped_no_session = 0;   // no socket could be opened for a new remote
    std::uint64_t dropped_send_failed = 0;  // a send failed
    std::uint64_t dropped_malformed = 0;    // from the relay, but not a datagram of the protocol
    std::uint64_t dropped_foreign = 0;      // from a sender that is neither the relay nor the local service
    std::uint64_t dropped_denied = 0;       // from a new remote that the allow and deny lists refuse
    // An answer of the local service for the addressed framing, which holds
    // a token of at most MAX_V2_TOKEN bytes, while the token is longer.
    std::uint64_t dropped_long_token = 0;
    std::uint64_t local_refused = 0;  // the local service refused a datagram (port unreachable)
    // Sessions closed to make room for a new remote while the table was full.
    // Not a drop: the datagram that caused it is delivered.
    std::uint64_t sessions_evicted = 0;
    // The remote IPv4 address (network order) whose session was evicted
    // last, and how many sessions it held then; 0 when none was.
    std::uint32_t evicted_ip = 0;
    std::uint64_t evicted_ip_held = 0;
    // The data path's backend, once the path exists; and when io_uring was
    // asked for and could not be had, the system's error number why (0 when
    // it was not asked for, or was had).
    std::optional<DataPathBackend> backend;
    int io_uring_refused = 0;
    // Once the path has set the relay socket up, where it asks for the
    // offloads at all (not on io_uring, nor where the build has none).
    std::optional<UdpOffloadFigures> udp_offload;
    // When the system refused a bind to a remote IP's own source address,
    // its error number: every session shares one source since. 0: none was
    // refused.
    int peer_source_refused = 0;

    // Every datagram dropped, whatever the reason.
    std::uint64_t dropped() const
    {
        return dropped_no_session + dropped_send_failed + dropped_malformed + dropped_foreign + dropped_denied +
               dropped_long_token;
    }

    bool operator==(const TrafficFigures&) const = default;
};

class TrafficCounters {
public:
    // One counter. Loop thread only: a plain load and store, no locked
    // read-modify-write, since nobody else ever writes.
    class Counter {
    public:
        void add(std::uint64_t n = 1)
        {
            value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
        void set(std::uint64_t n) { value_.store(n, std::memory_order_relaxed); }
        std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

    private:
        std::atomic<std::uint64_t> value_{0};
    };

    Counter to_local_datagrams, to_local_bytes, to_relay_datagrams, to_relay_bytes;
    Counter sessions_open, sessions_opened, peers_open;
    Counter dropped_no_session, dropped_send_failed, dropped_malformed, dropped_foreign, dropped_denied,
        dropped_long_token, local_refused;
    Counter sessions_evicted;

    // Who was evicted last: the IPv4 address (network order) in the high 32
    // bits, the sessions it held in the low 32, in one word so that a reader
    // never pairs one eviction's address with another's count.
    void record_eviction(std::uint32_t ip, std::uint64_t held)
    {
        const std::uint64_t count = held > UINT32_MAX ? UINT32_MAX : held;
        last_eviction_.store(std::uint64_t(ip) << 32 | count, std::memory_order_relaxed);
        sessions_evicted.add();
    }

    // The backend the data path uses, and why io_uring was not had (an
    // error number; 0: it was, or was not asked for). One word, as above.
    void record_backend(DataPathBackend backend, int io_uring_refused)
    {
        backend_.store(BACKEND_KNOWN | std::uint64_t(backend) << 32 | std::uint32_t(io_uring_refused),
                       std::memory_order_relaxed);
    }

    // What the relay socket's offloads came to; recorded again when the
    // kernel refuses them later. One word, as above.
    void record_udp_offload(const UdpOffloadFigures& offload)
    {
        udp_offload_.store(BACKEND_KNOWN | (offload.off_by_setting ? OFF_BY_SETTING : 0) |
                               std::uint64_t(std::uint16_t(offload.receives_refused)) << 16 |
                               std::uint16_t(offload.sends_refused),
                           std::memory_order_relaxed);
    }
    std::optional<UdpOffloadFigures> udp_offload() const
    {
        const std::uint64_t word = udp_offload_.load(std::memory_order_relaxed);
        if (!(word & BACKEND_KNOWN))
            return std::nullopt;
        return UdpOffloadFigures{(word & OFF_BY_SETTING) != 0, static_cast<int>(word & 0xFFFF),
                                 static_cast<int>((word >> 16) & 0xFFFF)};
    }

    // The first refusal of a bind to a remote IP's own source address.
    void record_peer_source_refused(int error) { peer_source_refused_.store(error, std::memory_order_relaxed); }

    TrafficFigures snapshot() const
    {
        const std::uint64_t last = last_eviction_.load(std::memory_order_relaxed);
        const std::uint64_t backend = backend_.load(std::memory_order_relaxed);
        return {to_local_datagrams.get(),
                to_local_bytes.get(),
                to_relay_datagrams.get(),
                to_relay_bytes.get(),
                sessions_open.get(),
                sessions_opened.get(),
                peers_open.get(),
                dropped_no_session.get(),
                dropped_send_failed.get(),
                dropped_malformed.get(),
                dropped_foreign.get(),
                dropped_denied.get(),
                dropped_long_token.get(),
                local_refused.get(),
                sessions_evicted.get(),
                static_cast<std::uint32_t>(last >> 32),
                last & UINT32_MAX,
                (backend & BACKEND_KNOWN) ? std::optional(static_cast<DataPathBackend>((backend >> 32) & 0xFF))
                                          : std::nullopt,
                static_cast<int>(static_cast<std::uint32_t>(backend)),
                udp_offload(),
                peer_source_refused_.load(std::memory_order_relaxed)};
    }

private:
    static constexpr std::uint64_t BACKEND_KNOWN = std::uint64_t(1) << 63;
    static constexpr std::uint64_t OFF_BY_SETTING = std::uint64_t(1) << 62;
    std::atomic<std::uint64_t> last_eviction_{0};
    std::atomic<std::uint64_t> backend_{0};
    std::atomic<std::uint64_t> udp_offload_{0};
    std::atomic<int> peer_source_refused_{0};
};

}  // namespace qm
