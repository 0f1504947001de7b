#pragma once

#include <QComboBox>

// A combo box that carries its label inside the closed box ("Rotation: +90") and lists the plain entries
// when it is open, so a row of settings needs no separate label column.
class InlineLabelComboBox : public QComboBox
{
    Q_OBJECT
    Q_DISABLE_COPY(InlineLabelComboBox)

public:
    explicit InlineLabelComboBox(const QString &label = {}, QWidget *parent = nullptr);

    void setLabel(const QString &label);
    QString label() const { return m_label; }
    // The entry's text without the label.
    QString plainText(int index) const;
    QString currentPlainText() const { return plainText(currentIndex()); }

    // The open list shows the plain entries; the closed box its label again.
    void hidePopup() override;
    void showPopup() override;

private slots:
    void addLabelToCurrentItem();

private:
    void restorePlainTexts();

    QString m_label;
    int m_labelledIndex = -1;
};
