#pragma once

// A view value that widgets are bound to: setting it updates every bound
// control, and editing a bound control sets it. The handlers work on these
// values only and never copy texts into widgets by hand.

#include <QObject>
#include <QString>

#include <utility>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace qm {

// The signal lives in a plain QObject because moc cannot handle templates.
class ValueNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed();
};

template <class T>
class BoundValue : public ValueNotifier {
public:
    explicit BoundValue(T initial = T{}) : value_(std::move(initial)) {}

    const T& get() const { return value_; }

    // Setting the value it already has notifies nobody; that is what keeps
    // the two directions of an entry binding from echoing each other.
    void set(const T& value)
    {
        if (value == value_) return;
        value_ = value;
        emit changed();
    }

private:
    T value_;
};

using TextValue = BoundValue<QString>;
using FlagValue = BoundValue<bool>;

// Both ways: typing in the entry sets the value, setting the value replaces
// the entry's text. The widget takes the value's current text at once.
void bind(TextValue& value, QLineEdit* entry);
// One way: the label shows the value.
void bind(TextValue& value, QLabel* label);
// Both ways: ticking the box sets the value and the other way round.
void bind(FlagValue& value, QCheckBox* box);

}  // namespace qm
