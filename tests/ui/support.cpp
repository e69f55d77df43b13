#include "support.hpp"

#include "tests/common/clean_env.hpp"
#include "ui/main_window.hpp"

#include "ui/status_dot.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace qm::test {

void prepare_environment()
{
    unset_inherited_environment();
    // The programs a test starts open on the test's own platform: under
    // wine the platform is a command-line option, which no child inherits.
    qputenv("QT_QPA_PLATFORM", QGuiApplication::platformName().toUtf8());
}

Endpoints unreachable_endpoints()
{
    return {"tunnel.test", "http://127.0.0.1:9/resolve"};
}

std::unique_ptr<App> open_window()
{
    auto window = std::make_unique<App>(unreachable_endpoints());
    window->show();
    if (!QTest::qWaitForWindowActive(window.get())) qWarning("window did not become active");
    return window;
}

namespace {

template <class Widget>
Widget* control(const App& window, const char* name)
{
    auto* widget = window.findChild<Widget*>(QLatin1String(name));
    if (!widget) qFatal("the window has no control named %s", name);
    return widget;
}

}  // namespace

Controls::Controls(const App& window)
    : ent_token(control<QLineEdit>(window, "ent_token")),
      chk_auto_renew(control<QCheckBox>(window, "chk_auto_renew")),
      btn_start(control<QPushButton>(window, "btn_start")),
      btn_stop(control<QPushButton>(window, "btn_stop")),
      dot(control<StatusDot>(window, "dot")),
      lbl_stage(control<QLabel>(window, "lbl_stage")),
      ent_public(control<QLineEdit>(window, "ent_public")),
      btn_copy_public(control<QPushButton>(window, "btn_copy_public")),
      ent_public_ip(control<QLineEdit>(window, "ent_public_ip")),
      btn_copy_ip(control<QPushButton>(window, "btn_copy_ip")),
      lbl_public_port(control<QLabel>(window, "lbl_public_port")),
      lbl_local_port(control<QLabel>(window, "lbl_local_port")),
      lbl_last_hello(control<QLabel>(window, "lbl_last_hello"))
{
}

Sandbox::Sandbox(const QStringList& extra_args, int local_port)
{
    // With the defaults this gives "demo:0:53640".
    std::vector<std::string> args{"--tunnel", QStringLiteral("%1:0:%2").arg(TOKEN).arg(local_port).toStdString()};
    for (const QString& arg : extra_args) args.push_back(arg.toStdString());
    try {
        process_ = std::make_unique<SandboxProcess>(args);
    } catch (const std::exception& e) {
        qWarning("%s", e.what());
    }
    qputenv("QM_BASE_URL", base_url().toUtf8());
}

Sandbox::~Sandbox()
{
    process_.reset();  // --exit-on-stdin-eof: closing its input is the polite stop
    qunsetenv("QM_BASE_URL");
}

int Sandbox::public_port() const
{
    return public_port(TOKEN);
}

int Sandbox::public_port(const QString& token) const
{
    if (!ready()) return 0;
    const auto& tunnels = process_->ready().tunnels;
    const auto it = tunnels.find(token.toStdString());
    return it == tunnels.end() ? 0 : it->second;
}

QString Sandbox::relay_ip() const
{
    return ready() ? QString::fromStdString(process_->ready().relay_ip) : QString();
}

QString Sandbox::base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(http_port()); }

Endpoints Sandbox::endpoints() const
{
    return {"tunnel.test", base_url().toStdString() + "/resolve"};
}

nlohmann::json Sandbox::events() const
{
    if (!ready()) return nlohmann::json::array();
    return process_->events().value_or(nlohmann::json::array());
}

DialogAnswerer::DialogAnswerer(QMessageBox::StandardButton answer, std::function<void()> on_seen)
    : answer_(answer), on_seen_(std::move(on_seen))
{
    // A modal box blocks the test in its own event loop, where this timer still fires.
    connect(&timer_, &QTimer::timeout, this, &DialogAnswerer::poll);
    timer_.start(20);
}

void DialogAnswerer::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || answered_.contains(box)) return;
    // Noted before the callback and the click, so a box still visible at the next 20 ms tick is
    // not recorded twice. The QPointer turns null when its box is deleted, so a later box at the
    // same address counts as new.
    answered_.append(box);
    seen_.append({box->windowTitle(), box->text()});
    if (on_seen_) on_seen_();
    if (QAbstractButton* button = box->button(answer_))
        QTest::mouseClick(button, Qt::LeftButton);
    else
        box->reject();
}

}  // namespace qm::test
