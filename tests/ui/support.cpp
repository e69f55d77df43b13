#include "support.hpp"

#include "ui/main_window.hpp"

#include <httplib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

namespace qm::test {

void prepare_environment()
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "QM_TOKEN", "QM_BASE_URL", "QM_LOCAL_HOST",
                             "QM_HELLO_INTERVAL"})
        qunsetenv(name);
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

Sandbox::Sandbox(const QStringList& extra_args, int local_port)
{
    QStringList args{"--http-port", "0", "--exit-on-stdin-eof", "--tunnel",
                     QStringLiteral("%1:0:%2").arg(TOKEN).arg(local_port)};
    args += extra_args;
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(QM_SANDBOX_PATH), args);

    static const QRegularExpression ready(
        QStringLiteral(R"(^READY http=(\d+) relay=(\S+) tunnel=demo:(\d+))"));
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10'000 && process_.state() != QProcess::NotRunning) {
        process_.waitForReadyRead(100);
        seen += process_.readAll();
        const auto match = ready.match(QString::fromUtf8(seen));
        if (match.hasMatch()) {
            http_port_ = match.captured(1).toInt();
            relay_ip_ = match.captured(2);
            public_port_ = match.captured(3).toInt();
            break;
        }
    }
    qputenv("QM_BASE_URL", base_url().toUtf8());
}

Sandbox::~Sandbox()
{
    // --exit-on-stdin-eof: closing its input is the polite stop.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    qunsetenv("QM_BASE_URL");
}

QString Sandbox::base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(http_port_); }

Endpoints Sandbox::endpoints() const
{
    return {"tunnel.test", base_url().toStdString() + "/resolve"};
}

nlohmann::json Sandbox::events() const
{
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    const auto res = client.Get("/debug/events");
    if (!res || res->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(res->body, nullptr, false);
}

DialogAnswerer::DialogAnswerer(QMessageBox::StandardButton answer, std::function<void()> on_seen)
    : answer_(answer), on_seen_(std::move(on_seen))
{
    connect(&timer_, &QTimer::timeout, this, &DialogAnswerer::poll);
    timer_.start(20);
}

void DialogAnswerer::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || answered_.contains(box)) return;
    answered_.append(box);
    seen_.append({box->windowTitle(), box->text()});
    if (on_seen_) on_seen_();
    if (QAbstractButton* button = box->button(answer_))
        QTest::mouseClick(button, Qt::LeftButton);
    else
        box->reject();
}

}  // namespace qm::test
