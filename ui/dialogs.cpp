/*
 * Runs each message box in a nested event loop, so callers block until the user answers or the
 * parent's destruction takes the box along.
 */
#include "ui/dialogs.hpp"

#include <QMessageBox>
#include <QPointer>

namespace qm {
namespace {

int run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
            QMessageBox::StandardButtons buttons)
{
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);  // service messages are not markup
    const int answer = box->exec();
    // NoButton never equals Yes, so ask_yes_no reads this case as a refusal.
    if (box.isNull()) return QMessageBox::NoButton;  // died with its parent
    // exec() only hides the box; undeleted, it would linger as the parent's child after every
    // call.
    delete box.data();
    return answer;
}

}  // namespace

void show_error(QWidget* parent, const QString& title, const QString& text)
{
    run_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text)
{
    return run_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace qm
