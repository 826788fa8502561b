// The dialog that asks for the URL of a dataset index on a web server,
// offering the URLs chosen before (newest first, at most 20, kept in the
// settings store under "netopen/history").
#pragma once

#include <QDialog>
#include <QVariantList>

#include <memory>

namespace Ui {
class netopen;
}

class NetOpenDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int maxHistory = 20;

    // Modal; parent is the main window.
    explicit NetOpenDialog(QWidget* parent = nullptr);
    ~NetOpenDialog() override;

    // The text "&Ok" would choose, with "http://" added when the text names
    // no scheme at all (so "https://..." stays as typed). Empty for text
    // that is not a valid URL.
    static QString completeUrl(const QString& text);

    QStringList historyList() const;

signals:
    void urlChosen(QString url);

public slots:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void on_m_ok_clicked(bool checked);
    void on_m_cancel_clicked(bool checked);
    void on_m_path_currentTextChanged(QString text);
    void on_m_path_editTextChanged(QString text);

private:
    void loadHistory();

    QString url;
    QVariantList history;
    std::unique_ptr<Ui::netopen> ui;
};
