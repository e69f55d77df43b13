#pragma once

// App, the program's one window: owns the status queue, the runner and the
// bound view values, and lays out the controls. What the controls do lives in
// WindowController; App's handler methods are the entries the toolkit and the
// tests call, and only hand over to it (the controller never calls back
// through them). The controller decides what the window shows as a
// WindowState; render draws it. The controls and the bound values are App's
// own: each control has its field's name as its object name, which is how
// tests find it.

#include "engine/run/endpoints.hpp"
#include "engine/run/status_events.hpp"
#include "engine/run/tunnel_runner.hpp"
#include "ui/bound_value.hpp"
#include "ui/peer_rows.hpp"
#include "ui/window_state.hpp"
#include "ui/window_texts.hpp"

#include <QWidget>

#include <memory>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace qm {

class StatusDot;
class TrayIcon;
class WindowController;

class App : public QWidget {
    Q_OBJECT
public:
    // `endpoints` tell the runner where the service is; the program uses the
    // ones it was built with.
    explicit App(Endpoints endpoints = built_in_endpoints(), QWidget* parent = nullptr);
    ~App() override;

    // The handlers (see WindowController).
    void set_status(const QString& kind, const QString& text = {});
    void _update_buttons();
    void copy_text(const QString& text);
    void on_start();
    void on_stop();
    void on_close();
    void _tick();
    // The peers part's Copy (button, menu action, Ctrl+C): the selected rows.
    void copy_selected_peers();

    // Ends the window for good: no question asked.
    void destroy_window();

    // Shows `state`: the bound values, the dot, the enabled controls and the
    // traffic tooltip, here and on the tray icon.
    void render(const WindowState& state);
    // Shows the open peers in the peers part, row by row in place, so that a
    // selection survives the refreshes.
    void render_peers(const PeerRows& rows);

    const Endpoints endpoints;
    const StatusQueuePtr status_q;
    // QM_SESSION_IDLE_SEC as read when the window was made; Start checks it.
    const SessionIdleSetting session_idle;
    // Shared so that main can still see the worker after the window is gone.
    const std::shared_ptr<TunnelRunner> runner;

protected:
    // The window manager's close request goes to on_close instead.
    void closeEvent(QCloseEvent* event) override;

private:
    void load_icons();
    void _build_ui();
    QWidget* build_button_bar();
    QWidget* build_server_details();
    QWidget* build_ports();
    QWidget* build_bottom();
    QWidget* build_peers();
    void update_peer_copy();
    void render_traffic_tip(const QString& tip);

    TextValue var_token;
    TextValue var_stage{window_text::STAGE_IDLE};
    TextValue var_public;
    TextValue var_public_ip;
    TextValue var_public_port;
    TextValue var_local_port;
    TextValue var_last_hello;
    FlagValue var_auto_renew{false};
    FlagValue var_show_peers{false};

    QLineEdit* ent_token = nullptr;
    QCheckBox* chk_auto_renew = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_copy_public = nullptr;
    QPushButton* btn_copy_ip = nullptr;
    StatusDot* dot = nullptr;
    QLabel* lbl_stage = nullptr;   // shows var_stage
    QLabel* lbl_notice = nullptr;  // under the status row: the warnings and the last error; hidden when none
    QLineEdit* ent_public = nullptr;
    QLineEdit* ent_public_ip = nullptr;
    QLabel* lbl_public_port = nullptr;  // shows var_public_port
    QLabel* lbl_local_port = nullptr;   // shows var_local_port
    QLabel* lbl_last_hello = nullptr;   // shows var_last_hello
    QCheckBox* chk_peers = nullptr;     // shows and hides frm_peers, bound to var_show_peers
    QWidget* frm_peers = nullptr;
    QTreeWidget* tree_peers = nullptr;
    QPushButton* btn_copy_peer = nullptr;
    QAction* act_copy_peer = nullptr;  // the rows' context menu and Ctrl+C

    std::unique_ptr<WindowController> controller_;
    TrayIcon* tray_ = nullptr;  // a child: it goes with the window
    bool destroying_ = false;
};

}  // namespace qm
