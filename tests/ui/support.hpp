#pragma once

// Shared pieces of the window tests: a window that reaches no service, the
// status dot's colours, the loopback sandbox service, an answerer for modal
// dialogs, and a clean environment. Nothing here talks to anything outside
// 127.0.0.0/8.

#include "engine/run/endpoints.hpp"
#include "tests/common/sandbox_process.hpp"
#include "ui/status_dot.hpp"

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace qm {
class App;
}

namespace qm::test {

// The local port every sandbox tunnel reports; nothing needs to listen there.
inline constexpr int LOCAL_PORT = 53640;
inline const QString TOKEN = QStringLiteral("demo");

// The status dot's colours as the tests expect them.
inline const QColor GREY("#999999"), GREEN("#2ecc71"), YELLOW("#f1c40f"), RED("#e74c3c");

// Where a window that must not reach any service looks: nothing listens on
// port 9, so a run started by mistake fails at once.
Endpoints unreachable_endpoints();

// A window on unreachable_endpoints(), shown and active, destroyed at the
// end of the caller's scope.
std::unique_ptr<App> open_window();

// The window's controls as a user-facing test reaches them: found by their
// object names, which are the window's field names. A control that is not
// there ends the test program with its name.
struct Controls {
    explicit Controls(const App& window);

    QLineEdit* ent_token;
    QCheckBox* chk_auto_renew;
    QPushButton* btn_start;
    QPushButton* btn_stop;
    StatusDot* dot;
    QLabel* lbl_stage;
    QLineEdit* ent_public;
    QPushButton* btn_copy_public;
    QLineEdit* ent_public_ip;
    QPushButton* btn_copy_ip;
    QLabel* lbl_public_port;
    QLabel* lbl_local_port;
    QLabel* lbl_last_hello;
};

// Proxies and the program's own variables from the shell running the tests
// must not leak into them.
void prepare_environment();

// qm-sandbox with one tunnel for TOKEN (public port chosen by the sandbox)
// toward `local_port`, started in the constructor (not ready() when it did
// not start), stopped in the destructor. The constructor also points
// QM_BASE_URL at it.
class Sandbox {
public:
    explicit Sandbox(const QStringList& extra_args = {}, int local_port = LOCAL_PORT);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ready() const { return process_ != nullptr; }
    int http_port() const { return ready() ? process_->ready().http_port : 0; }
    int public_port() const;
    int public_port(const QString& token) const;  // of a tunnel the extra arguments add
    QString relay_ip() const;
    QString base_url() const;
    Endpoints endpoints() const;  // service host "tunnel.test" and this lookup
    // What the sandbox saw, from GET /debug/events (empty on failure).
    nlohmann::json events() const;

private:
    std::unique_ptr<SandboxProcess> process_;  // none when it did not start
};

// Answers every modal message box that shows up while it exists, by clicking
// `answer` on it; `on_seen` runs first, so a test can look at the window
// while the dialog is up.
class DialogAnswerer : public QObject {
public:
    struct Seen {
        QString title;
        QString text;
    };

    explicit DialogAnswerer(QMessageBox::StandardButton answer, std::function<void()> on_seen = {});

    const QList<Seen>& seen() const { return seen_; }

private:
    void poll();

    QMessageBox::StandardButton answer_;
    std::function<void()> on_seen_;
    QTimer timer_;
    QList<Seen> seen_;
    QList<QPointer<QMessageBox>> answered_;
};

}  // namespace qm::test
