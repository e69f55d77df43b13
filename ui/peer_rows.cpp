#include "ui/peer_rows.hpp"

#include "engine/task/overloaded.hpp"
#include "ui/traffic_text.hpp"

#include <algorithm>

namespace qm {
namespace {

PeerRows::iterator find_remote(PeerRows& rows, const QString& remote)
{
    return std::find_if(rows.begin(), rows.end(), [&remote](const PeerRow& r) { return r.remote == remote; });
}

QString cell(std::uint64_t datagrams, std::uint64_t bytes)
{
    return grouped(datagrams) + QStringLiteral(" (") + byte_size(bytes) + u')';
}

QString counted(std::uint64_t n, const char* one, const char* many)
{
    return QString::number(n) + u' ' + count_noun(n, one, many);
}

QString amount(std::uint64_t datagrams, std::uint64_t bytes)
{
    return counted(datagrams, "datagram", "datagrams") + u'/' + counted(bytes, "byte", "bytes");
}

}  // namespace

PeerRows after_peer_event(PeerRows rows, const StatusEvent& event)
{
    std::visit(overloaded{
                   [&](const PeerOpenedEvent& e) {
                       const QString remote = QString::fromStdString(e.remote);
                       const QString seen_as = QString::fromStdString(e.seen_as);
                       if (auto it = find_remote(rows, remote); it != rows.end())
                           it->seen_as = seen_as;
                       else
                           rows.push_back({remote, seen_as, {}, {}});
                   },
                   [&](const PeerClosedEvent& e) {
                       if (auto it = find_remote(rows, QString::fromStdString(e.remote)); it != rows.end())
                           rows.erase(it);
                   },
                   [&](const PeerFiguresEvent& e) {
                       // A remote without a row has closed already: its figures
                       // have nowhere to go.
                       for (const PeerFiguresEvent::Row& figures : e.rows) {
                           if (auto it = find_remote(rows, QString::fromStdString(figures.remote)); it != rows.end()) {
                               it->traffic = figures.traffic;
                               it->last_active = QString::fromStdString(figures.last_active);
                           }
                       }
                   },
                   [&](const StoppedEvent&) { rows.clear(); },
                   // The run's other events say nothing about its peers.
                   [](const StageEvent&) {},
                   [](const RunningEvent&) {},
                   [](const HelloEvent&) {},
                   [](const ErrorEvent&) {},
                   [](const WarningEvent&) {},
                   [](const RelayMovedEvent&) {},
               },
               event);
    return rows;
}

QStringList peer_cells(const PeerRow& row)
{
    const PeerTraffic& t = row.traffic;
    return {row.remote, row.seen_as, cell(t.to_local_datagrams, t.to_local_bytes),
            cell(t.to_relay_datagrams, t.to_relay_bytes), row.last_active};
}

QString peer_text(const PeerRow& row)
{
    const PeerTraffic& t = row.traffic;
    QString text = row.remote + u' ' + row.seen_as + QStringLiteral(" to local ") +
                   amount(t.to_local_datagrams, t.to_local_bytes) + QStringLiteral(", to remote ") +
                   amount(t.to_relay_datagrams, t.to_relay_bytes);
    if (!row.last_active.isEmpty())
        text += QStringLiteral(", last active ") + row.last_active;
    return text;
}

}  // namespace qm
