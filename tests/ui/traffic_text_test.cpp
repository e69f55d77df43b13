// The traffic tooltip's texts: thousands separators, byte units at their
// boundaries, and whole tooltips for a quiet run, a busy one and one with
// drops and refusals.

#include "ui/traffic_text.hpp"

#include <QTest>

#include <cerrno>
#include <cstring>

using namespace qm;

// QTest keeps each table cell by its metatype, so addColumn<TrafficFigures> and QFETCH need this
// registration. The macro specialises a Qt template and must therefore stand outside any
// namespace, with the type's full name.
Q_DECLARE_METATYPE(qm::TrafficFigures)

namespace {

TrafficFigures figures(std::uint64_t to_local, std::uint64_t to_local_bytes, std::uint64_t to_relay,
                       std::uint64_t to_relay_bytes, std::uint64_t open, std::uint64_t opened)
{
    TrafficFigures f;
    f.to_local_datagrams = to_local;
    f.to_local_bytes = to_local_bytes;
    f.to_relay_datagrams = to_relay;
    f.to_relay_bytes = to_relay_bytes;
    f.sessions_open = open + 1;  // the pseudo remote's besides the peers'
    f.peers_open = open;
    f.sessions_opened = opened;
    return f;
}

}  // namespace

class TrafficTextTest : public QObject {
    Q_OBJECT

private slots:
    void grouped_data()
    {
        QTest::addColumn<quint64>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << quint64{0} << "0";
        QTest::newRow("three digits") << quint64{999} << "999";
        QTest::newRow("four digits") << quint64{1204} << "1,204";
        QTest::newRow("six digits") << quint64{100000} << "100,000";
        QTest::newRow("seven digits") << quint64{1234567} << "1,234,567";
        // The top of the 64-bit range, 2^64 - 1: twenty digits and six separators.
        QTest::newRow("largest") << quint64{18446744073709551615ull} << "18,446,744,073,709,551,615";
    }
    void grouped()
    {
        QFETCH(quint64, n);
        QFETCH(QString, text);
        QCOMPARE(qm::grouped(n), text);
    }

    void count_noun_data()
    {
        QTest::addColumn<quint64>("n");
        QTest::addColumn<QString>("noun");
        QTest::newRow("none") << quint64{0} << "datagrams";
        QTest::newRow("one") << quint64{1} << "datagram";
        QTest::newRow("two") << quint64{2} << "datagrams";
        QTest::newRow("twenty-one") << quint64{21} << "datagrams";
        QTest::newRow("largest") << quint64{18446744073709551615ull} << "datagrams";
    }
    void count_noun()
    {
        QFETCH(quint64, n);
        QFETCH(QString, noun);
        QCOMPARE(qm::count_noun(n, "datagram", "datagrams"), noun);
    }

    void byte_size_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << quint64{0} << "0 B";
        QTest::newRow("below a kilobyte") << quint64{999} << "999 B";
        // Units step by 1000, not 1024, and from here on carry one decimal.
        QTest::newRow("a kilobyte") << quint64{1000} << "1.0 KB";
        QTest::newRow("rounded down") << quint64{77149} << "77.1 KB";
        // 77150 is exactly 77.15 KB, and the half goes up to 77.2; one byte less gives 77.1.
        QTest::newRow("rounded up") << quint64{77150} << "77.2 KB";
        QTest::newRow("just under a megabyte") << quint64{999949} << "999.9 KB";
        // 999.95 KB would round to 1000.0 KB, so the unit has to be settled after rounding, not
        // before.
        QTest::newRow("rounds to a megabyte") << quint64{999950} << "1.0 MB";
        QTest::newRow("megabytes") << quint64{1500000} << "1.5 MB";
        QTest::newRow("gigabytes") << quint64{12345678901} << "12.3 GB";
        QTest::newRow("terabytes") << quint64{2000000000000} << "2.0 TB";
        QTest::newRow("largest") << quint64{18446744073709551615ull} << "18.4 EB";
    }
    void byte_size()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(qm::byte_size(bytes), text);
    }

    void traffic_text_data()
    {
        QTest::addColumn<TrafficFigures>("figures");
        QTest::addColumn<QString>("text");

        QTest::newRow("quiet run") << figures(0, 0, 0, 0, 1, 1)
                                   << "Remote → local: 0 datagrams, 0 B\n"
                                      "Local → remote: 0 datagrams, 0 B\n"
                                      "Sessions: 1 open, 1 in total\n"
                                      "Dropped: 0";
        QTest::newRow("one each way") << figures(1, 4, 1, 4, 2, 2)
                                      << "Remote → local: 1 datagram, 4 B\n"
                                         "Local → remote: 1 datagram, 4 B\n"
                                         "Sessions: 2 open, 2 in total\n"
                                         "Dropped: 0";
        QTest::newRow("busy") << figures(1204, 77100, 1198, 76700, 3, 5)
                              << "Remote → local: 1,204 datagrams, 77.1 KB\n"
                                 "Local → remote: 1,198 datagrams, 76.7 KB\n"
                                 "Sessions: 3 open, 5 in total\n"
                                 "Dropped: 0";

        TrafficFigures drops = figures(10, 1000, 0, 0, 0, 12000);
        drops.dropped_no_session = 1500;
        drops.dropped_malformed = 2;
        drops.dropped_foreign = 1;
        QTest::newRow("drops by reason, the empty ones left out")
            << drops
            << "Remote → local: 10 datagrams, 1.0 KB\n"
               "Local → remote: 0 datagrams, 0 B\n"
               "Sessions: 0 open, 12,000 in total\n"
               "Dropped: 1,503 (1,500 no session, 2 malformed, 1 foreign)";

        TrafficFigures denied = figures(4, 40, 0, 0, 1, 1);
        denied.dropped_denied = 7;
        QTest::newRow("drops the allow and deny lists refused") << denied
                                                                << "Remote → local: 4 datagrams, 40 B\n"
                                                                   "Local → remote: 0 datagrams, 0 B\n"
                                                                   "Sessions: 1 open, 1 in total\n"
                                                                   "Dropped: 7 (7 denied)";

        TrafficFigures long_token = figures(4, 40, 0, 0, 1, 1);
        long_token.dropped_long_token = 4;
        QTest::newRow("answers dropped for the token's length") << long_token
                                                                << "Remote → local: 4 datagrams, 40 B\n"
                                                                   "Local → remote: 0 datagrams, 0 B\n"
                                                                   "Sessions: 1 open, 1 in total\n"
                                                                   "Dropped: 4 (4 token too long)";

        TrafficFigures refused = figures(3, 12, 0, 0, 2, 2);
        refused.dropped_send_failed = 1;
        refused.local_refused = 3;
        QTest::newRow("refusals of the local service") << refused
                                                       << "Remote → local: 3 datagrams, 12 B\n"
                                                          "Local → remote: 0 datagrams, 0 B\n"
                                                          "Sessions: 2 open, 2 in total\n"
                                                          "Dropped: 1 (1 send failed)\n"
                                                          "Refused by the local server: 3";

        // Evictions are no drops: the newcomer's datagram is delivered.
        TrafficFigures evictions = figures(40000, 400000, 0, 0, 14000, 40002);
        evictions.sessions_evicted = 26002;
        QTest::newRow("sessions evicted for newcomers")
            << evictions
            << "Remote → local: 40,000 datagrams, 400.0 KB\n"
               "Local → remote: 0 datagrams, 0 B\n"
               "Sessions: 14,000 open, 40,002 in total, 26,002 evicted (table full)\n"
               "Dropped: 0";

        // Offloads the kernel refused are said; turned off by the setting
        // they are not (the user asked for it).
        TrafficFigures refused_offload = figures(1, 4, 1, 4, 2, 2);
        refused_offload.udp_offload = qm::UdpOffloadFigures{false, EINVAL, ENOPROTOOPT};
        QTest::newRow("offloads refused") << refused_offload
                                          << "Remote → local: 1 datagram, 4 B\n"
                                             "Local → remote: 1 datagram, 4 B\n"
                                             "Sessions: 2 open, 2 in total\n"
                                             "Dropped: 0\n"
                                             "Segmented sends off (" +
                                                 QString::fromLocal8Bit(std::strerror(EINVAL)) +
                                                 ")\n"
                                                 "Coalesced receives off (" +
                                                 QString::fromLocal8Bit(std::strerror(ENOPROTOOPT)) + ")";
        TrafficFigures offload_off = figures(1, 4, 1, 4, 2, 2);
        offload_off.udp_offload = qm::UdpOffloadFigures{true, 0, 0};
        QTest::newRow("offloads off by the setting") << offload_off
                                                     << "Remote → local: 1 datagram, 4 B\n"
                                                        "Local → remote: 1 datagram, 4 B\n"
                                                        "Sessions: 2 open, 2 in total\n"
                                                        "Dropped: 0";
        // A refused bind to a remote IP's own source address is said once.
        TrafficFigures shared_source = figures(1, 4, 1, 4, 2, 2);
        shared_source.peer_source_refused = EADDRNOTAVAIL;
#ifdef Q_OS_WIN
        // mingw's C library has a text of its own (or none) for it.
        const QString refused_text = QString::fromLocal8Bit(std::strerror(EADDRNOTAVAIL));
#else
        const QString refused_text = QStringLiteral("Cannot assign requested address");
#endif
        QTest::newRow("peer source refused") << shared_source
                                             << "Remote → local: 1 datagram, 4 B\n"
                                                "Local → remote: 1 datagram, 4 B\n"
                                                "Sessions: 2 open, 2 in total\n"
                                                "Dropped: 0\n"
                                                "Peers share one source address (" +
                                                    refused_text + ")";
    }
    void traffic_text()
    {
        QFETCH(TrafficFigures, figures);
        QFETCH(QString, text);
        QCOMPARE(qm::traffic_text(figures), text);
        QCOMPARE(qm::last_run_text(figures), "Last run:\n" + text);
    }

    void not_answering_text()
    {
        QCOMPARE(qm::not_answering_text(QStringLiteral("127.0.0.1:53640"), QStringLiteral("10:41:07")),
                 QStringLiteral("Local server 127.0.0.1:53640 is not answering (since 10:41:07)"));
    }
};

// Only a QCoreApplication is created, so the test runs without a display as long as the texts need
// no GUI classes.
QTEST_GUILESS_MAIN(TrafficTextTest)
#include "traffic_text_test.moc"
