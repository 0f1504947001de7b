/*
 * Puts the label in front of the current entry's text while the box is closed, keeping the entry's
 * own text in a private data role. The prefix is taken off again when the list opens or the
 * selection moves. m_labelledIndex remembers the one entry that carries the prefix.
 */
#include "gui/widgets/inlinelabelcombobox.h"

namespace {
// Where an entry keeps its text while the visible text carries the label.
constexpr int PlainTextRole = Qt::UserRole + 100;
} // namespace

InlineLabelComboBox::InlineLabelComboBox(const QString &label, QWidget *parent) : QComboBox(parent), m_label(label)
{
    connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &InlineLabelComboBox::addLabelToCurrentItem);
}

void InlineLabelComboBox::setLabel(const QString &label)
{
    m_label = label;
    addLabelToCurrentItem();
}

QString InlineLabelComboBox::plainText(int index) const
{
    // Entries that were never labelled have no stored text, so their shown text is returned.
    if (index < 0 || index >= count())
        return {};
    const QVariant plain = itemData(index, PlainTextRole);
    return plain.isValid() ? plain.toString() : itemText(index);
}

void InlineLabelComboBox::restorePlainTexts()
{
    if (m_labelledIndex >= 0 && m_labelledIndex < count()) {
        const QVariant plain = itemData(m_labelledIndex, PlainTextRole);
        if (plain.isValid())
            setItemText(m_labelledIndex, plain.toString());
    }
    m_labelledIndex = -1;
}

void InlineLabelComboBox::addLabelToCurrentItem()
{
    // Takes the prefix off the previous entry first, so a new label or index never stacks one
    // prefix on another.
    restorePlainTexts();
    const int index = currentIndex();
    // With no selection or an empty label, every entry stays plain.
    if (index < 0 || m_label.isEmpty())
        return;
    const QString plain = itemText(index);
    setItemData(index, plain, PlainTextRole);
    m_labelledIndex = index;
    setItemText(index, m_label + QStringLiteral(": ") + plain);
}

void InlineLabelComboBox::showPopup()
{
    restorePlainTexts();
    QComboBox::showPopup();
}

void InlineLabelComboBox::hidePopup()
{
    QComboBox::hidePopup();
    addLabelToCurrentItem();
}
