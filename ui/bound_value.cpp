#include "ui/bound_value.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

namespace qm {

// Each connection uses the receiving side as its context object, so whichever
// of the two goes away first takes its connections with it.

void bind(TextValue& value, QLineEdit* entry)
{
    entry->setText(value.get());
    QObject::connect(&value, &ValueNotifier::changed, entry, [&value, entry] {
        // setText moves the cursor to the end; leave an unchanged entry alone.
        if (entry->text() != value.get()) entry->setText(value.get());
    });
    QObject::connect(entry, &QLineEdit::textChanged, &value,
                     [&value](const QString& text) { value.set(text); });
}

void bind(TextValue& value, QLabel* label)
{
    // Stage texts and times come from outside; never let one read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(value.get());
    QObject::connect(&value, &ValueNotifier::changed, label,
                     [&value, label] { label->setText(value.get()); });
}

void bind(FlagValue& value, QCheckBox* box)
{
    box->setChecked(value.get());
    QObject::connect(&value, &ValueNotifier::changed, box,
                     [&value, box] { box->setChecked(value.get()); });
    QObject::connect(box, &QCheckBox::toggled, &value, [&value](bool on) { value.set(on); });
}

}  // namespace qm
