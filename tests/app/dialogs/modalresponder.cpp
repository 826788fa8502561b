// Modal responder.
#include "modalresponder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>

ModalResponder::ModalResponder(QMessageBox::StandardButton button) : answer(button)
{
    connect(&timer, &QTimer::timeout, this, &ModalResponder::poll);
    // Polls every 10 ms. The timer also fires inside a modal box's own nested event loop, and that
    // is how a box that blocks its caller gets answered.
    timer.start(10);
}

void ModalResponder::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.append(box->windowTitle() + QLatin1Char('|') + box->text());
        QAbstractButton* b = box->button(answer);
        // A box without the chosen button is rejected instead, so it still closes.
        if (b)
            b->click();
        else
            box->reject();
        return;
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        // Other dialogs are recorded by class name only, for example "QColorDialog".
        seen.append(QString::fromLatin1(dialog->metaObject()->className()));
        dialog->reject();
    }
}
