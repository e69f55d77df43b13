#include "ui/main_window.hpp"

#include "settings/environment.hpp"
#include "ui/grid_placement.hpp"
#include "ui/status_dot.hpp"
#include "ui/tray_icon.hpp"
#include "ui/window_controller.hpp"
#include "ui/window_texts.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QToolTip>
#include <QTreeWidget>

#include <algorithm>
#include <functional>

namespace qm {
namespace {

// Tests find a control by its field's name.
template <class Widget>
Widget* named(Widget* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QLabel* text_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* bound_label(TextValue& value)
{
    auto* label = new QLabel;
    bind(value, label);
    return label;
}

QLineEdit* read_only_entry(TextValue& value, int chars)
{
    auto* entry = new QLineEdit;
    // Selectable and copyable by hand, never editable. Click focus only: when
    // Start disables the token entry, Qt hands the focus down the tab chain,
    // and a read-only entry taking it that way would select all its text.
    entry->setReadOnly(true);
    entry->setFocusPolicy(Qt::ClickFocus);
    bind(value, entry);
    set_width_in_chars(entry, chars);
    return entry;
}

QPushButton* button(const QString& text, QObject* receiver, std::function<void()> handler)
{
    auto* b = new QPushButton(text);
    // Plain buttons: Return in the token entry must not press one of them.
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, receiver, [handler = std::move(handler)] { handler(); });
    return b;
}

}  // namespace

App::App(Endpoints endpoints_in, QWidget* parent)
    : QWidget(parent),
      endpoints(std::move(endpoints_in)),
      status_q(std::make_shared<StatusQueue>()),
      // QM_SESSION_IDLE_SEC is read once, here: the window is made once,
      // when the program starts.
      session_idle(session_idle_from_environment()),
      runner(std::make_shared<TunnelRunner>(status_q, session_idle, endpoints)),
      var_token(qEnvironmentVariable("QM_TOKEN"))
{
    load_icons();
    setWindowTitle(window_text::WINDOW_TITLE);
    controller_ = std::make_unique<WindowController>(*this);
    _build_ui();
    tray_ = new TrayIcon(*this);
    // The window's size is its content's natural size; the user cannot
    // resize it in either direction.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    _update_buttons();
    controller_->start_pump();
    ent_token->setFocus();
}

App::~App() = default;

void App::load_icons()
{
    // Both files are optional and read from the working directory. The PNG
    // goes last, so it wins where the platform shows one icon per window;
    // as the application's icon it also serves every later window (dialogs).
    QPixmap ico;
    const bool have_ico = ico.load(QStringLiteral("favicon.ico"), "ICO");
    if (have_ico) setWindowIcon(QIcon(ico));
    QPixmap png;
    if (png.load(QStringLiteral("favicon.png"), "PNG")) {
        QApplication::setWindowIcon(QIcon(png));
        setWindowIcon(QIcon(png));
    } else if (!have_ico) {
        // Neither file: the installed icon, from the icon theme or from the
        // share/ folder beside the program's bin/ (an unpacked package).
        QIcon installed = QIcon::fromTheme(QStringLiteral("quillmere-tunnel"));
        const QString beside = QCoreApplication::applicationDirPath() +
                               QStringLiteral("/../share/icons/hicolor/128x128/apps/quillmere-tunnel.png");
        if (installed.isNull() && QFile::exists(beside)) installed = QIcon(beside);
        if (!installed.isNull()) {
            QApplication::setWindowIcon(installed);
            setWindowIcon(installed);
        }
    }
}

void App::_build_ui()
{
    auto* window_grid = make_grid(this);
    auto* root = new QWidget;
    window_grid->addWidget(root, 0, 0);

    auto* grid = make_grid(root, 12);
    grid->setColumnStretch(0, 1);

    place(grid, text_label(window_text::TOKEN_CAPTION), {.row = 0, .column = 0, .fit = Fit::left});

    ent_token = named(new QLineEdit, "ent_token");
    ent_token->setEchoMode(QLineEdit::Password);
    bind(var_token, ent_token);
    set_width_in_chars(ent_token, 46);
    // Return (or Enter) in the token entry presses Start, as a click would:
    // nothing happens while Start is disabled.
    connect(ent_token, &QLineEdit::returnPressed, this, [this] { btn_start->click(); });
    place(grid, ent_token, {.row = 1, .column = 0, .column_span = 4, .fit = Fit::stretch, .pady = {4, 10}});

    chk_auto_renew = named(new QCheckBox(window_text::AUTO_RENEW), "chk_auto_renew");
    bind(var_auto_renew, chk_auto_renew);
    place(grid, chk_auto_renew, {.row = 2, .column = 0, .column_span = 4, .fit = Fit::left, .pady = {0, 6}});

    place(grid, build_button_bar(), {.row = 3, .column = 0, .column_span = 4, .fit = Fit::stretch});
    place(grid, build_server_details(),
          {.row = 4, .column = 0, .column_span = 4, .fit = Fit::stretch, .pady = {12, 0}});
    place(grid, build_bottom(), {.row = 5, .column = 0, .column_span = 4, .fit = Fit::stretch, .pady = {10, 0}});

    // Below everything else, so that showing the peers adds height and
    // moves nothing above it.
    chk_peers = named(new QCheckBox(window_text::PEERS_TOGGLE), "chk_peers");
    bind(var_show_peers, chk_peers);
    place(grid, chk_peers, {.row = 6, .column = 0, .column_span = 4, .fit = Fit::left, .pady = {10, 0}});
    place(grid, build_peers(), {.row = 7, .column = 0, .column_span = 4, .fit = Fit::stretch});
}

QWidget* App::build_button_bar()
{
    auto* bar = new QWidget;
    auto* grid = make_grid(bar);

    btn_start = named(button(window_text::START, this, [this] { on_start(); }), "btn_start");
    set_width_in_chars(btn_start, 10);
    place(grid, btn_start, {.row = 0, .column = 0});

    btn_stop = named(button(window_text::STOP, this, [this] { on_stop(); }), "btn_stop");
    set_width_in_chars(btn_stop, 10);
    place(grid, btn_stop, {.row = 0, .column = 1, .padx = {6, 0}});

    dot = named(new StatusDot(12), "dot");
    place(grid, dot, {.row = 0, .column = 2, .padx = {14, 6}});

    lbl_stage = named(bound_label(var_stage), "lbl_stage");
    place(grid, lbl_stage, {.row = 0, .column = 3, .fit = Fit::left});
    keep_content_left(grid);

    // Under the status row, across the whole bar. It wraps within the width
    // the window already has (its own width must never widen the window),
    // and takes room only while it has something to say: its gap above is
    // its own margin, which goes when it is hidden.
    lbl_notice = named(text_label(QString()), "lbl_notice");
    lbl_notice->setWordWrap(true);
    lbl_notice->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lbl_notice->setContentsMargins(0, 6, 0, 0);
    lbl_notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbl_notice->hide();
    grid->addWidget(lbl_notice, 1, 0, 1, grid->columnCount());
    return bar;
}

QWidget* App::build_server_details()
{
    auto* box = new QGroupBox(window_text::SERVER_DETAILS);
    auto* grid = make_grid(box, 10);
    grid->setColumnStretch(0, 1);

    place(grid, text_label(window_text::SERVER_ADDRESS_CAPTION), {.row = 0, .column = 0, .fit = Fit::left});
    ent_public = named(read_only_entry(var_public, 38), "ent_public");
    place(grid, ent_public, {.row = 1, .column = 0, .fit = Fit::stretch, .pady = {2, 6}});
    btn_copy_public =
        named(button(window_text::COPY, this, [this] { copy_text(var_public.get()); }), "btn_copy_public");
    place(grid, btn_copy_public, {.row = 1, .column = 1, .padx = {8, 0}});

    place(grid, text_label(window_text::SERVER_IP_CAPTION), {.row = 2, .column = 0, .fit = Fit::left});
    ent_public_ip = named(read_only_entry(var_public_ip, 38), "ent_public_ip");
    place(grid, ent_public_ip, {.row = 3, .column = 0, .fit = Fit::stretch});
    btn_copy_ip = named(button(window_text::COPY, this, [this] { copy_text(var_public_ip.get()); }), "btn_copy_ip");
    place(grid, btn_copy_ip, {.row = 3, .column = 1, .padx = {8, 0}});

    place(grid, build_ports(), {.row = 4, .column = 0, .column_span = 2, .fit = Fit::stretch, .pady = {10, 0}});
    return box;
}

QWidget* App::build_ports()
{
    auto* ports = new QWidget;
    auto* grid = make_grid(ports);
    place(grid, text_label(window_text::PUBLIC_PORT_CAPTION), {.row = 0, .column = 0, .fit = Fit::left});
    lbl_public_port = named(bound_label(var_public_port), "lbl_public_port");
    place(grid, lbl_public_port, {.row = 0, .column = 1, .fit = Fit::left, .padx = {6, 16}});
    place(grid, text_label(window_text::LOCAL_PORT_CAPTION), {.row = 0, .column = 2, .fit = Fit::left});
    lbl_local_port = named(bound_label(var_local_port), "lbl_local_port");
    place(grid, lbl_local_port, {.row = 0, .column = 3, .fit = Fit::left, .padx = {6, 0}});
    keep_content_left(grid);
    return ports;
}

QWidget* App::build_bottom()
{
    auto* bottom = new QWidget;
    auto* grid = make_grid(bottom);
    place(grid, text_label(window_text::LAST_HELLO_CAPTION), {.row = 0, .column = 0, .fit = Fit::left});
    lbl_last_hello = named(bound_label(var_last_hello), "lbl_last_hello");
    place(grid, lbl_last_hello, {.row = 0, .column = 1, .fit = Fit::left});
    keep_content_left(grid);
    return bottom;
}

QWidget* App::build_peers()
{
    frm_peers = named(new QWidget, "frm_peers");
    auto* grid = make_grid(frm_peers);
    // The gap above is the part's own margin rather than a padded holder's,
    // so that nothing is left of the part while it is hidden.
    grid->setContentsMargins(0, 6, 0, 0);

    tree_peers = named(new QTreeWidget, "tree_peers");
    tree_peers->setHeaderLabels({window_text::PEER_REMOTE, window_text::PEER_SEEN_AS, window_text::PEER_TO_LOCAL,
                                 window_text::PEER_TO_REMOTE, window_text::PEER_LAST_ACTIVE});
    tree_peers->headerItem()->setToolTip(1, window_text::PEER_SEEN_AS_TIP);
    for (int column : {2, 3})
        tree_peers->headerItem()->setToolTip(column, window_text::PEER_TRAFFIC_TIP);
    tree_peers->setRootIsDecorated(false);
    tree_peers->setUniformRowHeights(true);
    tree_peers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_peers->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_peers->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tree_peers->header()->setStretchLastSection(true);
    // As wide as the window already is: its width hint must not widen the
    // window, which would stretch the entries above. Wide rows scroll.
    tree_peers->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    grid->setColumnStretch(0, 1);
    grid->addWidget(tree_peers, 0, 0);

    // Ctrl+C on the rows copies whole lines, not the view's current cell.
    act_copy_peer = new QAction(window_text::COPY, tree_peers);
    act_copy_peer->setObjectName(QStringLiteral("act_copy_peer"));
    act_copy_peer->setShortcut(QKeySequence::Copy);
    act_copy_peer->setShortcutContext(Qt::WidgetShortcut);
    connect(act_copy_peer, &QAction::triggered, this, [this] { copy_selected_peers(); });
    tree_peers->addAction(act_copy_peer);
    tree_peers->setContextMenuPolicy(Qt::ActionsContextMenu);

    btn_copy_peer = named(button(window_text::COPY, this, [this] { copy_selected_peers(); }), "btn_copy_peer");
    place(grid, btn_copy_peer, {.row = 1, .column = 0, .fit = Fit::left, .pady = {6, 0}});

    connect(tree_peers, &QTreeWidget::itemSelectionChanged, this, [this] { update_peer_copy(); });
    update_peer_copy();
    frm_peers->setVisible(var_show_peers.get());
    connect(&var_show_peers, &ValueNotifier::changed, frm_peers,
            [this] { frm_peers->setVisible(var_show_peers.get()); });
    return frm_peers;
}

void App::update_peer_copy()
{
    const bool selected = !tree_peers->selectedItems().isEmpty();
    btn_copy_peer->setEnabled(selected);
    act_copy_peer->setEnabled(selected);
}

void App::copy_selected_peers()
{
    // In the order shown, whatever order they were selected in.
    QStringList remotes;
    for (int i = 0; i < tree_peers->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* item = tree_peers->topLevelItem(i); item->isSelected())
            remotes << item->data(0, Qt::UserRole).toString();
    controller_->copy_peers(remotes);
}

void App::render_peers(const PeerRows& rows)
{
    // Rows are matched by remote: a row that stays keeps its item, and with
    // it its selection.
    for (int i = tree_peers->topLevelItemCount() - 1; i >= 0; --i) {
        const QString remote = tree_peers->topLevelItem(i)->data(0, Qt::UserRole).toString();
        const bool open = std::any_of(rows.begin(), rows.end(), [&](const PeerRow& r) { return r.remote == remote; });
        if (!open)
            delete tree_peers->takeTopLevelItem(i);
    }
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const PeerRow& row = rows[static_cast<std::size_t>(i)];
        QTreeWidgetItem* item = nullptr;
        for (int j = i; j < tree_peers->topLevelItemCount() && !item; ++j)
            if (tree_peers->topLevelItem(j)->data(0, Qt::UserRole).toString() == row.remote) {
                item = tree_peers->topLevelItem(j);
                if (j != i) {
                    const bool selected = item->isSelected();
                    tree_peers->insertTopLevelItem(i, tree_peers->takeTopLevelItem(j));
                    item->setSelected(selected);
                }
            }
        if (!item) {
            item = new QTreeWidgetItem;
            item->setData(0, Qt::UserRole, row.remote);
            tree_peers->insertTopLevelItem(i, item);
        }
        // The whole row as one line on every cell, for the columns that
        // scroll out of sight.
        const QString line = peer_text(row);
        const QStringList cells = peer_cells(row);
        for (int column = 0; column < cells.size(); ++column) {
            if (item->text(column) != cells[column])
                item->setText(column, cells[column]);
            if (item->toolTip(column) != line)
                item->setToolTip(column, line);
        }
    }
    update_peer_copy();
}

void App::set_status(const QString& kind, const QString& text) { controller_->set_status(kind, text); }
void App::_update_buttons() { controller_->update_buttons(); }
void App::copy_text(const QString& text) { controller_->copy_text(text); }
void App::on_start() { controller_->on_start(var_token.get(), var_auto_renew.get()); }
void App::on_stop() { controller_->on_stop(); }
void App::on_close() { controller_->on_close(); }
void App::_tick() { controller_->tick(); }

void App::render(const WindowState& state)
{
    var_stage.set(state.stage);
    dot->set(shown_dot(state));
    const QString notice = notice_lines(state).join(u'\n');
    if (lbl_notice->text() != notice)
        lbl_notice->setText(notice);
    lbl_notice->setVisible(!notice.isEmpty());
    var_public.set(state.public_address);
    var_public_ip.set(state.public_ip);
    var_public_port.set(state.public_port);
    var_local_port.set(state.local_port);
    var_last_hello.set(state.last_hello);
    btn_start->setEnabled(state.enabled.start);
    btn_stop->setEnabled(state.enabled.stop);
    ent_token->setEnabled(state.enabled.token);
    chk_auto_renew->setEnabled(state.enabled.auto_renew);
    btn_copy_public->setEnabled(state.enabled.copy_public);
    btn_copy_ip->setEnabled(state.enabled.copy_ip);
    render_traffic_tip(state.traffic_tip);
    tray_->render(state);
}

void App::render_traffic_tip(const QString& tip)
{
    // Only a changed text goes out, so an open tooltip is not shown anew
    // (and its time-out restarted) on every pass.
    const QString shown = dot->toolTip();
    if (tip == shown)
        return;
    dot->setToolTip(tip);
    lbl_stage->setToolTip(tip);
    // An open tooltip keeps the text it opened with: the one the user is
    // reading gets the new figures in place (an empty text closes it).
    if (QToolTip::isVisible() && QToolTip::text() == shown)
        for (QWidget* widget : {static_cast<QWidget*>(dot), static_cast<QWidget*>(lbl_stage)})
            if (widget->underMouse())
                QToolTip::showText(QCursor::pos(), tip, widget);
}

void App::destroy_window()
{
    destroying_ = true;
    close();
    deleteLater();
}

void App::closeEvent(QCloseEvent* event)
{
    if (destroying_) {
        event->accept();
        return;
    }
    // Whether the window really goes is on_close's decision.
    event->ignore();
    on_close();
}

}  // namespace qm
