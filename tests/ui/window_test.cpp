// The window as it opens: texts, bound values, enabled controls, focus, the
// token from QM_TOKEN, the grid with its paddings and widths, the fixed size,
// the icons and the status dot's picture.

#include "support.hpp"
#include "ui/desktop_name.hpp"
#include "ui/main_window.hpp"
#include "ui/status_dot.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qm;
using test::open_window;

namespace {

// Maps a widget's rectangle to window coordinates, so that widgets inside the group box can be
// compared with those outside it. QRect::right() is the last pixel inside, left + width - 1, which
// is why the gaps below subtract one more: a right edge at 111 and a neighbour at 118 leave 118 -
// 111 - 1 = 6 pixels.
QRect in_window(const QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// Matches the whole text and returns the first hit, or null if there is none. in_window()
// dereferences its argument, so the layout tests may only ask for texts that are on show.
QLabel* label_with_text(const QWidget* window, const QString& text)
{
    for (QLabel* l : window->findChildren<QLabel*>())
        if (l->text() == text) return l;
    return nullptr;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // QTest knows these two names: initTestCase runs once before the first test.
    void initTestCase() { test::prepare_environment(); }
    // Runs after each test, failed ones included, so a token set by one test does not fill the
    // field in the next.
    void cleanup() { qunsetenv("QM_TOKEN"); }

    void initial_state()
    {
        const auto w = open_window();
        // The controls are looked up in this window, so it has to be opened first and outlive
        // them.
        const test::Controls c(*w);
        QCOMPARE(w->windowTitle(), QStringLiteral("Quillmere Tunnel"));

        // Every fixed text is there.
        for (const char* text : {"Tunnel token:", "Server address:", "Server IP + port:", "Public port:",
                                 "Local port:", "Last HELLO:"})
            QVERIFY2(label_with_text(w.get(), QString::fromLatin1(text)), text);
        QCOMPARE(w->findChild<QGroupBox*>()->title(), QStringLiteral("Server details"));
        QCOMPARE(c.chk_auto_renew->text(), QStringLiteral("Auto Renew"));
        QCOMPARE(c.btn_start->text(), QStringLiteral("Start"));
        QCOMPARE(c.btn_stop->text(), QStringLiteral("Stop"));
        QCOMPARE(c.btn_copy_public->text(), QStringLiteral("Copy"));
        QCOMPARE(c.btn_copy_ip->text(), QStringLiteral("Copy"));

        // Values and what shows them.
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
        // Searches the widget tree as well, so the text must be in a label that belongs to this
        // window.
        QVERIFY(label_with_text(w.get(), QStringLiteral("Idle")));
        QCOMPARE(c.dot->color(), test::GREY);
        for (const QLineEdit* entry : {c.ent_token, c.ent_public, c.ent_public_ip})
            QVERIFY(entry->text().isEmpty());
        for (const QLabel* label : {c.lbl_public_port, c.lbl_local_port, c.lbl_last_hello})
            QVERIFY(label->text().isEmpty());
        QVERIFY(!c.chk_auto_renew->isChecked());

        // Enabled and disabled controls.
        QVERIFY(c.btn_start->isEnabled());
        QVERIFY(c.ent_token->isEnabled());
        QVERIFY(c.chk_auto_renew->isEnabled());
        QVERIFY(!c.btn_stop->isEnabled());
        QVERIFY(!c.btn_copy_public->isEnabled());
        QVERIFY(!c.btn_copy_ip->isEnabled());

        // The token is masked; the server fields can be selected, not edited.
        QCOMPARE(c.ent_token->echoMode(), QLineEdit::Password);
        QVERIFY(c.ent_public->isReadOnly() && c.ent_public->isEnabled());
        QVERIFY(c.ent_public_ip->isReadOnly() && c.ent_public_ip->isEnabled());
        // Focus arrives only once the window system has activated the window, so the check is
        // repeated while events are processed.
        QTRY_VERIFY(c.ent_token->hasFocus());

        // Typing and ticking reach the controls (Start reads them: run_test).
        QTest::keyClicks(c.ent_token, QStringLiteral("abc"));
        QCOMPARE(c.ent_token->text(), QStringLiteral("abc"));
        // Clicks near the left edge, on the box itself. A QCheckBox ignores clicks beside its box
        // and text, and the layout may stretch it so far that its centre lies there.
        QTest::mouseClick(c.chk_auto_renew, Qt::LeftButton, {}, QPoint(4, c.chk_auto_renew->height() / 2));
        QVERIFY(c.chk_auto_renew->isChecked());
    }

    void token_from_environment()
    {
        // Set before the window opens, since that is when it is read. The spaces on both sides
        // would reveal any trimming.
        qputenv("QM_TOKEN", "  from-env  ");
        const auto w = open_window();
        const test::Controls c(*w);
        // As given: trimming happens on Start, not here.
        QCOMPARE(c.ent_token->text(), QStringLiteral("  from-env  "));
        QTRY_VERIFY(c.ent_token->hasFocus());
        // No run starts until the user presses Start.
        QTest::qWait(400);
        // The wait above keeps the event loop turning, so a start put on a timer would have
        // happened by now.
        QVERIFY(!w->runner->is_running());
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
        QVERIFY(c.btn_start->isEnabled());
    }

    // Return in the token entry is a press of Start: with no token, Start's
    // own dialog comes up.
    void return_in_the_token_entry_presses_start_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int{Qt::Key_Return};
        QTest::newRow("Enter on the keypad") << int{Qt::Key_Enter};
    }
    void return_in_the_token_entry_presses_start()
    {
        QFETCH(int, key);
        const auto w = open_window();
        const test::Controls c(*w);
        QTRY_VERIFY(c.ent_token->hasFocus());
        test::DialogAnswerer ok(QMessageBox::Ok);
        QTest::keyClick(c.ent_token, static_cast<Qt::Key>(key));
        QCOMPARE(ok.seen().size(), 1);
        QCOMPARE(ok.seen()[0].title, QStringLiteral("Missing token"));
        QVERIFY(!w->runner->is_running());
    }

    void layout_follows_the_grid()
    {
        const auto w = open_window();
        const test::Controls c(*w);
        // Widths are checked against the font in use, so the test does not depend on which fonts a
        // machine has.
        const int avg = w->fontMetrics().averageCharWidth();
        const QRect token = in_window(c.ent_token);
        const QRect token_label = in_window(label_with_text(w.get(), QStringLiteral("Tunnel token:")));
        const QRect renew = in_window(c.chk_auto_renew);
        const QRect start = in_window(c.btn_start);
        const QRect stop = in_window(c.btn_stop);
        const QRect dot = in_window(c.dot);
        const QRect stage = in_window(label_with_text(w.get(), QStringLiteral("Idle")));
        const QRect group = in_window(w->findChild<QGroupBox*>());
        const QRect pub = in_window(c.ent_public);
        const QRect pub_ip = in_window(c.ent_public_ip);
        const QRect copy = in_window(c.btn_copy_public);
        const QRect copy_ip = in_window(c.btn_copy_ip);
        const QRect hello = in_window(label_with_text(w.get(), QStringLiteral("Last HELLO:")));

        // 12 px around the root frame's content.
        QCOMPARE(token_label.left(), 12);
        QCOMPARE(token.left(), 12);
        // The last pixel column is width - 1, so this is the right margin. The token field
        // therefore spans the full width between the margins.
        QCOMPARE(w->width() - 1 - token.right(), 12);
        QCOMPARE(group.left(), 12);
        QCOMPARE(group.right(), token.right());
        // The "Last HELLO:" row is the lowest, and its distance to the bottom edge may exceed the
        // margin but not fall below it.
        QCOMPARE(w->height() - 1 - hello.bottom() >= 12, true);

        // Rows top to bottom, with at least their padding in between.
        QVERIFY(token.top() - token_label.bottom() - 1 >= 4);
        // Vertical gaps are lower bounds because a row can be taller than the widget measured in
        // it.
        QVERIFY(renew.top() - token.bottom() - 1 >= 10);
        QVERIFY(start.top() - renew.bottom() - 1 >= 6);
        QVERIFY(group.top() - start.bottom() - 1 >= 12);
        QVERIFY(hello.top() - group.bottom() - 1 >= 10);

        // Widths in average characters: at least what was asked for.
        QVERIFY(token.width() >= 46 * avg);
        QVERIFY(pub.width() >= 38 * avg);
        // Both entries share a column, so they come out equally wide even if one asks for less.
        QCOMPARE(pub_ip.width(), pub.width());
        QVERIFY(start.width() >= 10 * avg);
        QCOMPARE(stop.width(), start.width());

        // The button bar: Start at the left edge, then the paddings exactly.
        QCOMPARE(start.left(), 12);
        QCOMPARE(stop.left() - start.right() - 1, 6);
        QCOMPARE(dot.size(), QSize(12, 12));
        QCOMPARE(dot.left() - stop.right() - 1, 14);
        QCOMPARE(stage.left() - dot.right() - 1, 6);
        // Centring a 12 pixel dot beside a button of odd height leaves half a pixel over, hence
        // the tolerance of one.
        QVERIFY(qAbs(dot.center().y() - start.center().y()) <= 1);

        // Copy buttons at their natural width, 8 px right of their entries.
        QCOMPARE(copy.width(), c.btn_copy_public->sizeHint().width());
        // Holds only while the entry fills its column up to the button; a narrower entry would
        // widen this gap.
        QCOMPARE(copy.left() - pub.right() - 1, 8);
        QCOMPARE(copy_ip.left() - pub_ip.right() - 1, 8);
        QVERIFY(pub_ip.top() > pub.bottom());

        // The ports row: value labels 6 px after their captions, 16 px before
        // "Local port:"; all at the left of the group's inside.
        w->status_q->push(RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"});
        // The pushed event is handled later by the window's own event loop, so the label is polled
        // instead of read at once.
        QTRY_COMPARE(c.lbl_local_port->text(), QStringLiteral("53640"));
        // The new texts change the labels' widths; the pending layout work must be done before
        // they are measured.
        QCoreApplication::processEvents();
        const QRect pub_caption = in_window(label_with_text(w.get(), QStringLiteral("Public port:")));
        const QRect pub_value = in_window(label_with_text(w.get(), QStringLiteral("30001")));
        const QRect local_caption = in_window(label_with_text(w.get(), QStringLiteral("Local port:")));
        const QRect local_value = in_window(label_with_text(w.get(), QStringLiteral("53640")));
        // `pub` was measured before the event, which is valid because filling in the details does
        // not move the entries.
        QCOMPARE(pub_caption.left(), pub.left());
        QCOMPARE(pub_value.left() - pub_caption.right() - 1, 6);
        // An exact gap here means the value label is no wider than its text needs; spare width has
        // to go to the right of the row.
        QCOMPARE(local_caption.left() - pub_value.right() - 1, 16);
        QCOMPARE(local_value.left() - local_caption.right() - 1, 6);
        QVERIFY(pub_caption.top() - pub_ip.bottom() - 1 >= 10);
    }

    void window_has_fixed_size()
    {
        const auto w = open_window();
        const test::Controls c(*w);
        const QSize size = w->size();
        // Equal minimum and maximum sizes are what fixes the window, so the larger resize below is
        // cut back to them.
        QCOMPARE(w->minimumSize(), size);
        QCOMPARE(w->maximumSize(), size);
        w->resize(size + QSize(200, 100));
        QCoreApplication::processEvents();
        QCOMPARE(w->size(), size);
    }

    void icons_from_working_directory()
    {
        // The working directory belongs to the whole process, so it is noted here and put back at
        // the end for the tests that follow.
        const QString before = QDir::currentPath();
        QTemporaryDir with_icons;
        // QM_ICON_DIR must be a string literal from the build, because it is joined to the file
        // name at compile time.
        QVERIFY(QFile::copy(QStringLiteral(QM_ICON_DIR "/favicon.png"), with_icons.filePath("favicon.png")));
        QVERIFY(QFile::copy(QStringLiteral(QM_ICON_DIR "/favicon.ico"), with_icons.filePath("favicon.ico")));
        QTemporaryDir without_icons;

        QVERIFY(QDir::setCurrent(without_icons.path()));
        {
            // Nothing to load: the window opens all the same.
            const auto w = open_window();
            const test::Controls c(*w);
            QVERIFY(w->isVisible());
        }
        QVERIFY(QDir::setCurrent(with_icons.path()));
        {
            const auto w = open_window();
            const test::Controls c(*w);
            // The PNG (128 px; the ICO has 64 px and below) is applied last.
            QCOMPARE(w->windowIcon().availableSizes(), QList<QSize>{QSize(128, 128)});
            // The icon is set on the application as well as on the window, and both must hold the
            // PNG alone.
            QCOMPARE(QApplication::windowIcon().availableSizes(), QList<QSize>{QSize(128, 128)});
        }
        QVERIFY(QDir::setCurrent(before));
    }

    void installed_icon_when_the_working_directory_has_none()
    {
        // An icon theme holding the installed icon, as the package lays it out.
        QTemporaryDir themes;
        // The folder must match the Directories entry of the index written below, or the theme
        // lookup does not find the picture.
        QVERIFY(QDir().mkpath(themes.filePath("hicolor/128x128/apps")));
        QFile index(themes.filePath("hicolor/index.theme"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=Hicolor\nDirectories=128x128/apps\n\n"
                    "[128x128/apps]\nSize=128\nType=Fixed\n");
        // Closing writes out the buffered text before Qt reads the index.
        index.close();
        QVERIFY(QFile::copy(QStringLiteral(QM_ICON_DIR "/favicon.png"),
                            themes.filePath("hicolor/128x128/apps/quillmere-tunnel.png")));
        // Search paths and theme name are global to the process, so both are saved and restored at
        // the end.
        const QStringList paths_before = QIcon::themeSearchPaths();
        const QString theme_before = QIcon::themeName();
        // Replaces the whole list, so the theme comes from the temporary folder and not from the
        // machine's own icon folders.
        QIcon::setThemeSearchPaths({themes.path()});
        QIcon::setThemeName(QStringLiteral("hicolor"));

        const QString before = QDir::currentPath();
        QTemporaryDir without_icons;
        QTemporaryDir with_icons;
        QVERIFY(QFile::copy(QStringLiteral(QM_ICON_DIR "/favicon.png"), with_icons.filePath("favicon.png")));
        QVERIFY(QDir::setCurrent(without_icons.path()));
        {
            const auto w = open_window();
            const test::Controls c(*w);
            // QIcon::name() is filled only for icons taken from a theme, so it tells where the
            // icon came from.
            QCOMPARE(w->windowIcon().name(), QStringLiteral("quillmere-tunnel"));
            QCOMPARE(QApplication::windowIcon().name(), QStringLiteral("quillmere-tunnel"));
        }
        QVERIFY(QDir::setCurrent(with_icons.path()));
        {
            // A file in the working directory still comes first.
            const auto w = open_window();
            const test::Controls c(*w);
            // An empty name means the icon was loaded from a file, although the theme still offers
            // one.
            QCOMPARE(w->windowIcon().name(), QString());
            QCOMPARE(w->windowIcon().availableSizes(), QList<QSize>{QSize(128, 128)});
        }
        QVERIFY(QDir::setCurrent(before));
        QIcon::setThemeName(theme_before);
        QIcon::setThemeSearchPaths(paths_before);
    }

    // The menu entry's file name, its StartupWMClass and its icon, and the
    // names the program gives itself (the X11 class, the Wayland app id) are
    // one name, so a dock matches the window to its entry.
    void desktop_entry_and_window_share_one_name()
    {
        QFile entry(QStringLiteral(QM_PACKAGING_DIR "/quillmere-tunnel.desktop"));
        QVERIFY(entry.open(QIODevice::ReadOnly | QIODevice::Text));
        QMap<QString, QString> keys;
        for (const QByteArray& line : entry.readAll().split('\n'))
            if (const qsizetype at = line.indexOf('='); at > 0)
                keys.insert(QString::fromUtf8(line.left(at)), QString::fromUtf8(line.mid(at + 1)));
        const QString name = QStringLiteral("quillmere-tunnel");
        QCOMPARE(keys.value(QStringLiteral("StartupWMClass")), name);
        QCOMPARE(keys.value(QStringLiteral("Icon")), name);

        take_desktop_name();
        const auto w = open_window();
        QCOMPARE(QGuiApplication::desktopFileName(), name);
        QCOMPARE(QCoreApplication::applicationName(), name);
    }

    void status_dot_is_a_filled_circle()
    {
        QWidget host;
        // The host is the dot's parent and deletes it, so the raw pointer is enough.
        auto* dot = new StatusDot(12, &host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(dot->size(), QSize(12, 12));
        QCOMPARE(dot->focusPolicy(), Qt::NoFocus);

        const QColor background = host.palette().color(QPalette::Window);
        // On a scaled display the picture has more than 12 pixels a side, so the centre is worked
        // out from its real size.
        QImage picture = dot->grab().toImage();
        QCOMPARE(picture.pixelColor(picture.width() / 2, picture.height() / 2), test::GREY);
        QCOMPARE(picture.pixelColor(0, 0), background);  // outside the circle

        dot->set(test::GREEN.name());
        QCOMPARE(dot->color(), test::GREEN);
        // The first picture is a snapshot and does not follow the new colour, so the dot is
        // grabbed again.
        picture = dot->grab().toImage();
        QCOMPARE(picture.pixelColor(picture.width() / 2, picture.height() / 2), test::GREEN);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
