#pragma once

// The open peers as the window's peers part shows them, and the rule that
// keeps them from the status events. Pure: the controller decides with it
// and App::render_peers draws the result.

#include "engine/run/status_events.hpp"

#include <QString>
#include <QStringList>

#include <vector>

namespace qm {

struct PeerRow {
    QString remote;   // "203.0.113.9:27015", the key of a row
    QString seen_as;  // the address and port the local server sees
    PeerTraffic traffic;
    QString last_active;  // "%H:%M:%S"; empty until the first figures
    bool operator==(const PeerRow&) const = default;
};

// In the order the peers opened.
using PeerRows = std::vector<PeerRow>;

// What one status event does to the rows: an opened peer is added (or, when
// its remote is already there, takes the new local address in its place), a
// closed one goes, figures update the rows they name, and `stopped` empties
// them all, since the run's sessions are closed by then. Other events leave
// the rows as they are.
PeerRows after_peer_event(PeerRows rows, const StatusEvent& event);

// The row's cells, in column order: remote, seen as, to local and to remote
// as "3 (120 B)", last active.
QStringList peer_cells(const PeerRow& row);

// One line to paste:
// "203.0.113.9:27015 127.84.3.17:41022 to local 3 datagrams/120 bytes,
// to remote 1 datagram/40 bytes, last active 12:03:04". Plain counts
// without separators, so log tools read them as numbers; the last active
// part is left out while the time is not known.
QString peer_text(const PeerRow& row);

}  // namespace qm
