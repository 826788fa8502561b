// Answers the modal boxes a dialog opens (message boxes, the colour
// dialog), recording what they said, so that tests can drive the paths that
// ask the user.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class ModalResponder : public QObject
{
    Q_OBJECT
public:
    // Each box is answered with `button` (message boxes); other modal
    // dialogs are rejected (cancelled).
    explicit ModalResponder(QMessageBox::StandardButton button = QMessageBox::Ok);

    // "title|text" of every box answered, in order; the class name for other
    // dialogs.
    QStringList seen;

private:
    void poll();

    QMessageBox::StandardButton answer;
    QTimer timer;
};
