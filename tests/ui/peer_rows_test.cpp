// The open peers without the window: what each status event does to the
// rows, and the texts a row is shown and copied as.

#include "ui/peer_rows.hpp"

#include <QTest>

using namespace qm;

Q_DECLARE_METATYPE(qm::PeerRow)

namespace {

PeerTraffic traffic(std::uint64_t to_local, std::uint64_t to_local_bytes, std::uint64_t to_remote,
                    std::uint64_t to_remote_bytes)
{
    return {to_local, to_local_bytes, to_remote, to_remote_bytes};
}

// The rows as one line each, so that a failed case shows every difference.
QStringList lines(const PeerRows& rows)
{
    QStringList out;
    for (const PeerRow& r : rows) {
        const PeerTraffic& t = r.traffic;
        out << QStringLiteral("%1 %2 %3/%4 %5/%6 [%7]")
                   .arg(r.remote, r.seen_as)
                   .arg(t.to_local_datagrams)
                   .arg(t.to_local_bytes)
                   .arg(t.to_relay_datagrams)
                   .arg(t.to_relay_bytes)
                   .arg(r.last_active);
    }
    return out;
}

// Two open peers, the first with figures.
PeerRows two_open()
{
    return {{"203.0.113.9:27015", "127.84.3.17:41022", traffic(3, 120, 1, 40), "12:03:04"},
            {"198.51.100.2:5000", "127.9.1.2:41500", {}, {}}};
}

PeerFiguresEvent::Row figures(const char* remote, PeerTraffic t, const char* when)
{
    return {remote, t, when};
}

struct EventCase {
    const char* name;
    PeerRows before;
    StatusEvent event;
    QStringList after;
};

std::vector<EventCase> event_cases()
{
    const QStringList unchanged = lines(two_open());
    return {
        {"opened: a row at the end, no figures yet", two_open(), PeerOpenedEvent{"192.0.2.7:1", "[::1]:41999"},
         unchanged + QStringList{"192.0.2.7:1 [::1]:41999 0/0 0/0 []"}},
        {"opened into no rows",
         {},
         PeerOpenedEvent{"192.0.2.7:1", "127.0.0.2:1"},
         {"192.0.2.7:1 127.0.0.2:1 0/0 0/0 []"}},
        // One row per remote: an open for one already shown keeps its place
        // and figures, with the address it now has.
        {"opened again: the new local address in place",
         two_open(),
         PeerOpenedEvent{"203.0.113.9:27015", "127.84.3.18:41023"},
         {"203.0.113.9:27015 127.84.3.18:41023 3/120 1/40 [12:03:04]", unchanged[1]}},
        {"closed: its row goes, whatever the reason",
         two_open(),
         PeerClosedEvent{"203.0.113.9:27015", "127.84.3.17:41022", PeerEnd::evicted, traffic(9, 9, 9, 9)},
         {unchanged[1]}},
        {"closed, unknown remote: nothing", two_open(),
         PeerClosedEvent{"192.0.2.7:1", "127.0.0.2:1", PeerEnd::idle, {}}, unchanged},
        {"figures: the named rows take their totals and times",
         two_open(),
         PeerFiguresEvent{{figures("198.51.100.2:5000", traffic(1, 1, 0, 0), "12:03:05"),
                           figures("203.0.113.9:27015", traffic(4, 160, 2, 80), "12:03:06")}},
         {"203.0.113.9:27015 127.84.3.17:41022 4/160 2/80 [12:03:06]",
          "198.51.100.2:5000 127.9.1.2:41500 1/1 0/0 [12:03:05]"}},
        {"figures of a closed remote: nothing", two_open(),
         PeerFiguresEvent{{figures("192.0.2.7:1", traffic(1, 1, 1, 1), "12:00:00")}}, unchanged},
        {"stopped: no peers are left", two_open(), StoppedEvent{}, {}},
        {"stage", two_open(), StageEvent{Stage::stopping}, unchanged},
        {"running", two_open(), RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"}, unchanged},
        {"hello", two_open(), HelloEvent{"12:00:00"}, unchanged},
        {"error", two_open(), ErrorEvent{"The tunnel has expired."}, unchanged},
    };
}

}  // namespace

class PeerRowsTest : public QObject {
    Q_OBJECT

private slots:
    void each_event_data()
    {
        QTest::addColumn<int>("row");
        const auto cases = event_cases();
        for (int i = 0; i < static_cast<int>(cases.size()); ++i)
            QTest::newRow(cases[i].name) << i;
    }

    void each_event()
    {
        QFETCH(int, row);
        const EventCase c = event_cases().at(row);
        QCOMPARE(lines(after_peer_event(c.before, c.event)), c.after);
    }

    void texts_data()
    {
        QTest::addColumn<PeerRow>("row");
        QTest::addColumn<QString>("copied");
        QTest::addColumn<QStringList>("cells");
        QTest::newRow("figures and a time")
            << PeerRow{"203.0.113.9:27015", "127.84.3.17:41022", traffic(3, 120, 1, 40), "12:03:04"}
            << "203.0.113.9:27015 127.84.3.17:41022 to local 3 datagrams/120 bytes, to remote 1 datagram/40 "
               "bytes, last active 12:03:04"
            << QStringList{"203.0.113.9:27015", "127.84.3.17:41022", "3 (120 B)", "1 (40 B)", "12:03:04"};
        // Singular and plural at one; plain counts when copied, separators
        // and units when shown.
        QTest::newRow("one byte, many of each")
            << PeerRow{"192.0.2.7:1", "[::1]:41999", traffic(1, 1, 1234567, 77100), "23:59:59"}
            << "192.0.2.7:1 [::1]:41999 to local 1 datagram/1 byte, to remote 1234567 datagrams/77100 bytes, "
               "last active 23:59:59"
            << QStringList{"192.0.2.7:1", "[::1]:41999", "1 (1 B)", "1,234,567 (77.1 KB)", "23:59:59"};
        QTest::newRow("just opened: no time yet")
            << PeerRow{"192.0.2.7:1", "127.0.0.2:1", {}, {}}
            << "192.0.2.7:1 127.0.0.2:1 to local 0 datagrams/0 bytes, to remote 0 datagrams/0 bytes"
            << QStringList{"192.0.2.7:1", "127.0.0.2:1", "0 (0 B)", "0 (0 B)", ""};
    }

    void texts()
    {
        QFETCH(PeerRow, row);
        QFETCH(QString, copied);
        QFETCH(QStringList, cells);
        QCOMPARE(peer_text(row), copied);
        QCOMPARE(peer_cells(row), cells);
    }
};

QTEST_MAIN(PeerRowsTest)
#include "peer_rows_test.moc"
