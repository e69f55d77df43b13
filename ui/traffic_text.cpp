#include "ui/traffic_text.hpp"

#include <QStringList>

#include <array>
#include <cmath>
#include <cstring>

namespace qm {
namespace {

QString count_of(std::uint64_t n, const char* one, const char* many)
{
    return grouped(n) + u' ' + count_noun(n, one, many);
}

QString direction(const char* name, std::uint64_t datagrams, std::uint64_t bytes)
{
    // The name holds an arrow, which Latin-1 cannot express, so it is decoded as UTF-8.
    return QString::fromUtf8(name) + QStringLiteral(": ") + count_of(datagrams, "datagram", "datagrams") +
           QStringLiteral(", ") + byte_size(bytes);
}

}  // namespace

QString count_noun(std::uint64_t n, const char* one, const char* many)
{
    return QString::fromLatin1(n == 1 ? one : many);
}

QString grouped(std::uint64_t n)
{
    QString digits = QString::number(n);
    // Going from the right keeps the remaining positions valid: 1204567 becomes 1204,567 and then
    // 1,204,567. Stopping at 0 spares 123 a leading comma.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, u',');
    return digits;
}

QString byte_size(std::uint64_t bytes)
{
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" B");
    static constexpr std::array units{"KB", "MB", "GB", "TB", "PB", "EB"};
    // 999960 bytes start as 999.96 KB, which would print as 1000.0, so the loop steps once more
    // and gives 1.0 MB. The largest 64-bit count ends at 18.4 EB, still inside the table.
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // Step up while the shown value would round to 1000.0 or more.
    while (std::round(value * 10) >= 10000 && unit + 1 < units.size()) {
        value /= 1000;
        ++unit;
    }
    return QString::number(value, 'f', 1) + u' ' + QString::fromLatin1(units[unit]);
}

QString traffic_text(const TrafficFigures& f)
{
    QStringList lines;
    lines << direction("Remote → local", f.to_local_datagrams, f.to_local_bytes)
          << direction("Local → remote", f.to_relay_datagrams, f.to_relay_bytes)
          << QStringLiteral("Sessions: ") + grouped(f.peers_open) + QStringLiteral(" open, ") +
                 grouped(f.sessions_opened) + QStringLiteral(" in total") +
                 (f.sessions_evicted > 0
                      ? QStringLiteral(", ") + grouped(f.sessions_evicted) + QStringLiteral(" evicted (table full)")
                      : QString());

    const struct {
        std::uint64_t n;
        const char* reason;
    } drops[] = {{f.dropped_no_session, "no session"}, {f.dropped_send_failed, "send failed"},
                 {f.dropped_malformed, "malformed"},   {f.dropped_foreign, "foreign"},
                 {f.dropped_denied, "denied"},         {f.dropped_long_token, "token too long"}};
    QStringList reasons;
    for (const auto& d : drops)
        if (d.n > 0)
            reasons << grouped(d.n) + u' ' + QString::fromLatin1(d.reason);
    QString dropped = QStringLiteral("Dropped: ") + grouped(f.dropped());
    if (!reasons.isEmpty())
        dropped += QStringLiteral(" (") + reasons.join(QStringLiteral(", ")) + u')';
    lines << dropped;

    if (f.local_refused > 0)
        lines << QStringLiteral("Refused by the local server: ") + grouped(f.local_refused);
    // What the kernel refused of the relay socket's offloads; the traffic
    // flows all the same, a datagram per message.
    if (f.udp_offload && f.udp_offload->sends_refused != 0)
        lines << QStringLiteral("Segmented sends off (") +
                     QString::fromLocal8Bit(std::strerror(f.udp_offload->sends_refused)) + u')';
    if (f.udp_offload && f.udp_offload->receives_refused != 0)
        lines << QStringLiteral("Coalesced receives off (") +
                     QString::fromLocal8Bit(std::strerror(f.udp_offload->receives_refused)) + u')';
    // The system refused a remote IP's own source address: every peer
    // reaches the local server from one address since.
    if (f.peer_source_refused != 0)
        lines << QStringLiteral("Peers share one source address (") +
                     QString::fromLocal8Bit(std::strerror(f.peer_source_refused)) + u')';
    return lines.join(u'\n');
}

QString not_answering_text(const QString& local_address, const QString& since)
{
    return QStringLiteral("Local server ") + local_address + QStringLiteral(" is not answering (since ") + since + u')';
}

QString last_run_text(const TrafficFigures& figures)
{
    return QStringLiteral("Last run:\n") + traffic_text(figures);
}

}  // namespace qm
