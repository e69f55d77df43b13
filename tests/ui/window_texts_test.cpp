// Every fixed text of the window and the status dot's colours, pinned in one
// place: a row per constant, named after it.

#include "ui/window_texts.hpp"

#include <QTest>

using namespace qm;

// Checks texts and colour codes of the window against literals typed out here, with Qt Test's
// data-driven scheme. Qt Test pairs the two slots by name: exact_texts_data fills a table first,
// then exact_texts runs once for each row of it. The slots share nothing but that table, so a
// changed text needs only its row changed, and a new one only a new row.
class WindowTextsTest : public QObject {
    Q_OBJECT

private slots:
    void exact_texts_data()
    {
        // Column names and types are the contract with QFETCH in exact_texts, which looks them up
        // by name at run time; a rename on one side still compiles but fails the test.
        QTest::addColumn<QString>("constant");
        QTest::addColumn<QString>("literal");
        const auto row = [](const char* name, const QString& constant, const char* literal) {
            // The row name is what a failure report shows, so it repeats the constant's name. The
            // literal is decoded as UTF-8, which lets a row hold non-ASCII text.
            QTest::newRow(name) << constant << QString::fromUtf8(literal);
        };
        row("WINDOW_TITLE", window_text::WINDOW_TITLE, "Quillmere Tunnel");
        row("TOKEN_CAPTION", window_text::TOKEN_CAPTION, "Tunnel token:");
        row("AUTO_RENEW", window_text::AUTO_RENEW, "Auto Renew");
        row("START", window_text::START, "Start");
        row("STOP", window_text::STOP, "Stop");
        row("SERVER_DETAILS", window_text::SERVER_DETAILS, "Server details");
        row("SERVER_ADDRESS_CAPTION", window_text::SERVER_ADDRESS_CAPTION, "Server address:");
        row("SERVER_IP_CAPTION", window_text::SERVER_IP_CAPTION, "Server IP + port:");
        row("COPY", window_text::COPY, "Copy");
        row("PUBLIC_PORT_CAPTION", window_text::PUBLIC_PORT_CAPTION, "Public port:");
        row("LOCAL_PORT_CAPTION", window_text::LOCAL_PORT_CAPTION, "Local port:");
        row("LAST_HELLO_CAPTION", window_text::LAST_HELLO_CAPTION, "Last HELLO:");
        row("PEERS_TOGGLE", window_text::PEERS_TOGGLE, "Peers");
        row("PEER_REMOTE", window_text::PEER_REMOTE, "Remote");
        row("PEER_SEEN_AS", window_text::PEER_SEEN_AS, "Seen as");
        row("PEER_SEEN_AS_TIP", window_text::PEER_SEEN_AS_TIP,
            "The address the local server sees the peer's datagrams come from");
        row("PEER_TO_LOCAL", window_text::PEER_TO_LOCAL, "To local");
        row("PEER_TO_REMOTE", window_text::PEER_TO_REMOTE, "To remote");
        row("PEER_LAST_ACTIVE", window_text::PEER_LAST_ACTIVE, "Last active");
        row("PEER_TRAFFIC_TIP", window_text::PEER_TRAFFIC_TIP, "Datagrams (bytes)");
        row("STAGE_IDLE", window_text::STAGE_IDLE, "Idle");
        row("STAGE_RUNNING", window_text::STAGE_RUNNING, "Running");
        row("STAGE_WORKING", window_text::STAGE_WORKING, "Working...");
        row("STAGE_ERROR", window_text::STAGE_ERROR, "Error");
        row("STAGE_STARTING", window_text::STAGE_STARTING, "Starting...");
        row("STAGE_STOPPING", window_text::STAGE_STOPPING, "Stopping...");
        row("STAGE_COPIED", window_text::STAGE_COPIED, "Copied!");
        row("MISSING_TOKEN_TITLE", window_text::MISSING_TOKEN_TITLE, "Missing token");
        row("MISSING_TOKEN_TEXT", window_text::MISSING_TOKEN_TEXT, "Paste your tunnel token first.");
        row("TRAY_SHOW", window_text::TRAY_SHOW, "Show window");
        row("TRAY_QUIT", window_text::TRAY_QUIT, "Quit");
        // The one row that tests a function: the sample stage "Running" must come out behind the
        // window title and a colon.
        row("tray_heading", window_text::tray_heading(QStringLiteral("Running")), "Quillmere Tunnel: Running");
        row("QUIT_TITLE", window_text::QUIT_TITLE, "Quit");
        row("QUIT_QUESTION", window_text::QUIT_QUESTION, "Tunnel is running. Stop and quit?");
        row("TUNNEL_ERROR_TITLE", window_text::TUNNEL_ERROR_TITLE, "Tunnel error");
        row("DOT_IDLE", window_text::DOT_IDLE, "#999999");
        row("DOT_RUNNING", window_text::DOT_RUNNING, "#2ecc71");
        row("DOT_BUSY", window_text::DOT_BUSY, "#f1c40f");
        row("DOT_ERROR", window_text::DOT_ERROR, "#e74c3c");
    }

    void exact_texts()
    {
        QFETCH(QString, constant);
        QFETCH(QString, literal);
        // A mismatch prints both strings and ends this row only; the remaining rows still run.
        QCOMPARE(constant, literal);
    }
};

// Supplies main(), which creates the application object and runs the slots. The .moc include after
// it is needed because the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(WindowTextsTest)
#include "window_texts_test.moc"
