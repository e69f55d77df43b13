// The peers part of the real window: its toggle, what the pump makes of the
// peer events (rows filled, updated and cleared), and copying rows. Events
// are pushed into the status queue by hand; no run is started except the
// one whose Start must clear the rows.

#include "support.hpp"
#include "ui/main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHash>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>

using namespace qm;
using test::open_window;

namespace {

template <class Widget> Widget* part(const App& window, const char* name)
{
    auto* widget = window.findChild<Widget*>(QLatin1String(name));
    if (!widget)
        qFatal("the window has no control named %s", name);
    return widget;
}

struct PeerControls {
    explicit PeerControls(const App& w)
        : chk_peers(part<QCheckBox>(w, "chk_peers")),
          frm_peers(part<QWidget>(w, "frm_peers")),
          tree_peers(part<QTreeWidget>(w, "tree_peers")),
          btn_copy_peer(part<QPushButton>(w, "btn_copy_peer")),
          act_copy_peer(part<QAction>(w, "act_copy_peer"))
    {
    }

    QCheckBox* chk_peers;
    QWidget* frm_peers;
    QTreeWidget* tree_peers;
    QPushButton* btn_copy_peer;
    QAction* act_copy_peer;
};

// Each row of the part as its cells joined by " | ".
QStringList shown_rows(const QTreeWidget* tree)
{
    QStringList rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QStringList cells;
        for (int column = 0; column < tree->columnCount(); ++column)
            cells << tree->topLevelItem(i)->text(column);
        rows << cells.join(QStringLiteral(" | "));
    }
    return rows;
}

// Where every shown widget of the window is, in window coordinates, but for
// the peers part, what it holds and the frame that holds it (which grows
// with it).
QHash<const QWidget*, QRect> layout_outside(const App& w, const QWidget* peers)
{
    QHash<const QWidget*, QRect> where;
    for (const QWidget* widget : w.findChildren<QWidget*>()) {
        if (widget == peers || peers->isAncestorOf(widget) || widget->isAncestorOf(peers) || !widget->isVisibleTo(&w))
            continue;
        where.insert(widget, QRect(widget->mapTo(&w, QPoint(0, 0)), widget->size()));
    }
    return where;
}

// The widgets of `before` that are somewhere else in `after`, or gone.
QStringList moved(const QHash<const QWidget*, QRect>& before, const QHash<const QWidget*, QRect>& after)
{
    QStringList out;
    for (auto it = before.begin(); it != before.end(); ++it) {
        const QRect now = after.value(it.key());
        if (now == it.value())
            continue;
        QString from, to;
        QDebug(&from) << it.value();
        QDebug(&to) << now;
        out << QStringLiteral("%1 %2: %3 -> %4")
                   .arg(QLatin1String(it.key()->metaObject()->className()), it.key()->objectName(), from, to);
    }
    if (after.size() != before.size())
        out << QStringLiteral("%1 widgets, were %2").arg(after.size()).arg(before.size());
    return out;
}

void toggle(QCheckBox* box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
}

// Two peers as a run reports them, the first with figures.
void push_two_peers(App& w)
{
    w.status_q->push(RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"});
    w.status_q->push(PeerOpenedEvent{"203.0.113.9:27015", "127.84.3.17:41022"});
    w.status_q->push(PeerOpenedEvent{"198.51.100.2:5000", "127.9.1.2:41500"});
    w.status_q->push(PeerFiguresEvent{{{"203.0.113.9:27015", {3, 120, 1, 40}, "12:03:04"}}});
}

}  // namespace

class PeersTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::prepare_environment(); }

    // Hidden at first; shown below everything, it makes the window taller
    // and nothing else moves; hidden again, the window is as it was.
    void toggle_shows_the_part_and_moves_nothing()
    {
        const auto w = open_window();
        const PeerControls p(*w);
        const test::Controls c(*w);
        QCOMPARE(p.chk_peers->text(), QStringLiteral("Peers"));
        QVERIFY(!p.chk_peers->isChecked());
        QVERIFY(!p.frm_peers->isVisible());
        QCoreApplication::processEvents();
        const QSize size = w->size();
        const auto before = layout_outside(*w, p.frm_peers);
        QVERIFY(before.contains(c.ent_token) && before.contains(c.lbl_last_hello) && before.contains(p.chk_peers));
        const QRect hello = before.value(c.lbl_last_hello);
        QVERIFY(before.value(p.chk_peers).top() > hello.bottom());

        toggle(p.chk_peers);
        QVERIFY(p.chk_peers->isChecked());
        QTRY_VERIFY(p.frm_peers->isVisible());
        QTRY_VERIFY(w->height() > size.height());
        QCOMPARE(w->width(), size.width());
        QCOMPARE(w->minimumSize(), w->size());  // still fixed, at its new size
        QVERIFY2(moved(before, layout_outside(*w, p.frm_peers)).isEmpty(),
                 qPrintable(moved(before, layout_outside(*w, p.frm_peers)).join(u'\n')));
        const QRect peers(p.frm_peers->mapTo(w.get(), QPoint(0, 0)), p.frm_peers->size());
        QVERIFY(peers.top() > before.value(p.chk_peers).bottom());
        QCOMPARE(peers.left(), c.ent_token->mapTo(w.get(), QPoint(0, 0)).x());
        QCOMPARE(peers.width(), c.ent_token->width());
        QCOMPARE(p.tree_peers->width(), peers.width());
        QVERIFY(w->height() - peers.bottom() - 1 >= 12);

        toggle(p.chk_peers);
        QTRY_VERIFY(!p.frm_peers->isVisible());
        QTRY_COMPARE(w->size(), size);
        QTRY_VERIFY2(moved(before, layout_outside(*w, p.frm_peers)).isEmpty(),
                     qPrintable(moved(before, layout_outside(*w, p.frm_peers)).join(u'\n')));
    }

    // The pump turns peer events into rows: opened adds, figures update,
    // closed removes, stopped clears; hidden or shown alike.
    void pump_fills_updates_and_clears_rows()
    {
        const auto w = open_window();
        const PeerControls p(*w);
        push_two_peers(*w);
        QTRY_COMPARE(p.tree_peers->topLevelItemCount(), 2);
        QCOMPARE(shown_rows(p.tree_peers),
                 (QStringList{"203.0.113.9:27015 | 127.84.3.17:41022 | 3 (120 B) | 1 (40 B) | 12:03:04",
                              "198.51.100.2:5000 | 127.9.1.2:41500 | 0 (0 B) | 0 (0 B) | "}));
        // Each cell's tooltip is the whole row, for the columns out of sight.
        QCOMPARE(p.tree_peers->topLevelItem(0)->toolTip(4),
                 QStringLiteral("203.0.113.9:27015 127.84.3.17:41022 to local 3 datagrams/120 bytes, "
                                "to remote 1 datagram/40 bytes, last active 12:03:04"));

        toggle(p.chk_peers);
        w->status_q->push(PeerFiguresEvent{{{"198.51.100.2:5000", {2, 2000, 5, 1500}, "12:03:05"}}});
        w->status_q->push(PeerClosedEvent{"203.0.113.9:27015", "127.84.3.17:41022", PeerEnd::idle, {3, 120, 1, 40}});
        w->status_q->push(PeerOpenedEvent{"192.0.2.7:1", "[::1]:41999"});
        QTRY_COMPARE(shown_rows(p.tree_peers),
                     (QStringList{"198.51.100.2:5000 | 127.9.1.2:41500 | 2 (2.0 KB) | 5 (1.5 KB) | 12:03:05",
                                  "192.0.2.7:1 | [::1]:41999 | 0 (0 B) | 0 (0 B) | "}));

        w->status_q->push(StoppedEvent{});
        QTRY_COMPARE(p.tree_peers->topLevelItemCount(), 0);
        QVERIFY(!p.btn_copy_peer->isEnabled());
    }

    // A new Start clears the last run's rows at once (this one fails: the
    // window reaches no service).
    void start_clears_the_rows()
    {
        const auto w = open_window();
        const PeerControls p(*w);
        const test::Controls c(*w);
        w->status_q->push(PeerOpenedEvent{"203.0.113.9:27015", "127.84.3.17:41022"});
        QTRY_COMPARE(p.tree_peers->topLevelItemCount(), 1);
        test::DialogAnswerer ok(QMessageBox::Ok);
        QTest::keyClicks(c.ent_token, test::TOKEN);
        QTest::mouseClick(c.btn_start, Qt::LeftButton);
        QCOMPARE(p.tree_peers->topLevelItemCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(ok.seen().size(), 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->runner->is_running(), 15000);
        QCOMPARE(p.tree_peers->topLevelItemCount(), 0);
    }

    // Every way to copy puts the selected rows' lines on the clipboard, in
    // the order shown; a selection survives the refreshes and copies the
    // figures of the moment.
    void copy_puts_rows_on_the_clipboard_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Copy button") << "button";
        QTest::newRow("Ctrl+C") << "keys";
        QTest::newRow("menu action") << "menu";
    }

    void copy_puts_rows_on_the_clipboard()
    {
        QFETCH(QString, how);
        const auto w = open_window();
        const PeerControls p(*w);
        const test::Controls c(*w);
        toggle(p.chk_peers);
        push_two_peers(*w);
        QTRY_COMPARE(p.tree_peers->topLevelItemCount(), 2);
        QVERIFY(!p.btn_copy_peer->isEnabled());
        QVERIFY(p.tree_peers->actions().contains(p.act_copy_peer));
        QCOMPARE(p.tree_peers->contextMenuPolicy(), Qt::ActionsContextMenu);
        QCOMPARE(p.act_copy_peer->text(), QStringLiteral("Copy"));

        const auto copy = [&] {
            QGuiApplication::clipboard()->clear();
            if (how == u"button")
                QTest::mouseClick(p.btn_copy_peer, Qt::LeftButton);
            else if (how == u"keys")
                QTest::keyClick(p.tree_peers, Qt::Key_C, Qt::ControlModifier);
            else
                p.act_copy_peer->trigger();
            return QGuiApplication::clipboard()->text();
        };

        // The view lays its rows out a moment after they arrive.
        QTRY_VERIFY(!p.tree_peers->visualItemRect(p.tree_peers->topLevelItem(0)).isEmpty());
        const QRect first = p.tree_peers->visualItemRect(p.tree_peers->topLevelItem(0));
        QTest::mouseClick(p.tree_peers->viewport(), Qt::LeftButton, {}, QPoint(first.left() + 8, first.center().y()));
        p.tree_peers->setFocus();
        QVERIFY(p.btn_copy_peer->isEnabled());
        QCOMPARE(copy(), QStringLiteral("203.0.113.9:27015 127.84.3.17:41022 to local 3 datagrams/120 bytes, "
                                        "to remote 1 datagram/40 bytes, last active 12:03:04"));
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Copied!"));

        w->status_q->push(PeerFiguresEvent{{{"203.0.113.9:27015", {4, 160, 2, 80}, "12:03:06"}}});
        QTRY_COMPARE(p.tree_peers->topLevelItem(0)->text(4), QStringLiteral("12:03:06"));
        QVERIFY(p.tree_peers->topLevelItem(0)->isSelected());
        p.tree_peers->topLevelItem(1)->setSelected(true);
        p.tree_peers->setFocus();
        QCOMPARE(copy(), QStringLiteral("203.0.113.9:27015 127.84.3.17:41022 to local 4 datagrams/160 bytes, "
                                        "to remote 2 datagrams/80 bytes, last active 12:03:06\n"
                                        "198.51.100.2:5000 127.9.1.2:41500 to local 0 datagrams/0 bytes, "
                                        "to remote 0 datagrams/0 bytes"));

        // A selected row that closes is no longer copied.
        w->status_q->push(PeerClosedEvent{"198.51.100.2:5000", "127.9.1.2:41500", PeerEnd::idle, {}});
        QTRY_COMPARE(p.tree_peers->topLevelItemCount(), 1);
        p.tree_peers->setFocus();
        QCOMPARE(copy(), QStringLiteral("203.0.113.9:27015 127.84.3.17:41022 to local 4 datagrams/160 bytes, "
                                        "to remote 2 datagrams/80 bytes, last active 12:03:06"));
    }
};

QTEST_MAIN(PeersTest)
#include "peers_test.moc"
