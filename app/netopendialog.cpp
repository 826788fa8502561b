// Network-open dialog.
#include "netopendialog.h"

#include "ui_netopendialog.h"

#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

namespace {
// QSettings key of the URL history, newest first. loadHistory() reads it and on_m_ok_clicked()
// writes it.
const QString historyKey = QStringLiteral("netopen/history");
} // namespace

NetOpenDialog::NetOpenDialog(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::netopen>())
{
    ui->setupUi(this);
    setModal(true);
    loadHistory();
}

NetOpenDialog::~NetOpenDialog() = default;

// Rebuilds the combo box from the stored list on every show, so text left from a cancelled visit
// is dropped. url then starts as the combo's current text.
void NetOpenDialog::loadHistory()
{
    history.clear();
    ui->m_path->clear();
    const QVariantList stored = QSettings().value(historyKey).toList();
    for (const QVariant& entry : stored) {
        history.append(entry.toString());
        ui->m_path->addItem(entry.toString());
    }
    url = ui->m_path->currentText();
}

QStringList NetOpenDialog::historyList() const
{
    QStringList list;
    for (const QVariant& v : history)
        list.append(v.toString());
    return list;
}

QString NetOpenDialog::completeUrl(const QString& text)
{
    QString candidate = text.trimmed();
    if (candidate.isEmpty())
        return QString();
    // A scheme is "letters://"; "host:8080/x" has none, though QUrl would
    // read "host" as one, and "127.0.0.1:8080/x" is no URL until it has one:
    // the address is checked as it will be opened.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    if (!scheme.match(candidate).hasMatch())
        candidate.prepend(QStringLiteral("http://"));
    const QUrl url(candidate);
    if (!url.isValid() || url.host().isEmpty())
        return QString();
    return candidate;
}

void NetOpenDialog::showEvent(QShowEvent* event)
{
    // Closing without OK therefore leaves the result Rejected.
    setResult(QDialog::Rejected);
    loadHistory();
    QDialog::showEvent(event);
}

void NetOpenDialog::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
}

void NetOpenDialog::on_m_ok_clicked(bool)
{
    const QString chosen = completeUrl(url);
    if (chosen.isEmpty()) {
        QMessageBox::warning(this, tr("Wrong url"), tr("The specified url is not valid"),
                             QMessageBox::Ok);
        return;
    }
    url = chosen;
    // A repeated URL moves to the front instead of being listed twice. The list is cut to
    // maxHistory before it is stored.
    history.removeOne(QVariant(url));
    history.prepend(url);
    while (history.size() > maxHistory)
        history.removeLast();
    setResult(QDialog::Accepted);
    QSettings().setValue(historyKey, history);
    hide();
    // Emitted after hide(), so the receiver runs with this dialog already closed.
    emit urlChosen(url);
}

void NetOpenDialog::on_m_cancel_clicked(bool)
{
    hide();
}

// Picking an entry and typing both land here or below, keeping url in step with the combo box.
void NetOpenDialog::on_m_path_currentTextChanged(QString text)
{
    url = text;
}

void NetOpenDialog::on_m_path_editTextChanged(QString text)
{
    url = text;
}
