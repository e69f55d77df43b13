#pragma once

// The client that plays the relay: it keeps a fixed number of datagrams in
// flight towards one UDP destination (the data path's relay socket, or the
// echo service directly), checks every answer and measures round trips.
// The very same code drives both destinations; only the framing differs.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Framing {
    // True: each datagram is a downstream v2 frame for a virtual remote and
    // the answer must be an upstream v2 frame with our token and that remote.
    // False: the bare payload, echoed as it is.
    bool via_data_path = false;
    std::string token;
};

struct LoadSettings {
    std::uint32_t remotes = 1;       // K virtual remotes, served round robin
    std::size_t payload = 64;        // bytes, at least 16 (sequence header)
    int in_flight = 64;              // datagrams outstanding at any time
    Clock::duration timeout = std::chrono::seconds(1);  // then it counts as lost
};

struct Counters {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;      // right token, remote and payload
    std::uint64_t lost = 0;          // never answered by the end
    std::uint64_t late = 0;          // answered after its timeout (not lost)
    std::uint64_t misrouted = 0;     // wrong remote in the frame or payload
    std::uint64_t bad_frame = 0;     // wrong prefix, token or length
    std::uint64_t corrupt = 0;       // payload bytes differ
    std::uint64_t unexpected = 0;    // duplicate or never-sent sequence
    std::uint64_t hellos = 0;        // keep-alives from the data path, ignored

    std::uint64_t wrong() const { return misrouted + bad_frame + corrupt + unexpected; }
};

struct MeasureResult {
    Counters counters;
    std::uint64_t completed_in_window = 0;
    double window_seconds = 0;
    std::vector<std::uint32_t> rtt_ns;  // round trips answered in the window
    bool hit_deadline = false;
};

struct OpenResult {
    Counters counters;
    std::uint32_t opened = 0;        // remotes that answered at least once
    bool hit_deadline = false;
};

// Remote number i as the 6 bytes a frame carries (198.18.0.0/15 is the
// benchmarking range; these addresses are never contacted).
void remote_bytes(std::uint32_t index, unsigned char out[6]);

class LoadClient {
public:
    LoadClient(Framing framing, LoadSettings settings);
    ~LoadClient();
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    std::uint16_t port() const { return port_; }
    void set_destination(std::uint16_t loopback_port);

    // One datagram to every remote until each has answered once (retrying
    // unanswered ones after the timeout), so that every session exists.
    OpenResult open_remotes(Clock::time_point hard_deadline);

    // Closed loop: warm-up, measuring window, then a drain of at most one
    // timeout for what is still in flight.
    MeasureResult measure(Clock::duration warmup, Clock::duration window,
                          Clock::time_point hard_deadline);

private:
    struct Slot {
        bool active = false;
        std::uint64_t seq = 0;
        std::uint32_t remote = 0;
        Clock::time_point sent;
    };
    enum class Mode { open, measure };
    struct Run;
    struct Batches;

    // The closed loop of a run, and its steps: write off the datagrams that
    // timed out (true when some are still in flight), refill the free slots
    // and send them, take the replies that came.
    void run(Run& r);
    bool expire_slots(Run& r, Clock::time_point now, Clock::time_point& earliest);
    int queue_sends(Run& r, Batches& b);
    void send_batch(Run& r, Batches& b, int batch, Clock::time_point& earliest);
    void take_replies(Run& r, Batches& b, Clock::time_point earliest);
    // Datagrams never answered: those given up on, and those still in flight.
    void count_lost(Run& r) const;
    std::size_t encode(int slot, std::uint32_t remote);
    void take_reply(Run& r, const unsigned char* data, std::size_t len, bool truncated,
                    Clock::time_point at);
    // Checks a frame from the data path and leaves its payload in data/len;
    // false when it was counted already (a HELLO or a bad frame).
    bool strip_frame(Counters& c, const unsigned char*& data, std::size_t& len, bool truncated,
                     const unsigned char*& remote_in_frame) const;
    void count_answer(Run& r, const Slot& s, Clock::time_point at);

    Framing framing_;
    LoadSettings settings_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in dest_{};
    std::uint64_t next_seq_ = 1;
    std::vector<Slot> slots_;
    std::vector<unsigned char> tx_;
    std::size_t tx_stride_ = 0;
    std::vector<unsigned char> rx_;
    std::vector<unsigned char> remote_table_;  // 6 bytes per remote
};

}  // namespace bench
