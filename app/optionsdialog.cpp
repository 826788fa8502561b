// Options window.
#include "optionsdialog.h"

#include "scene/settings.h"
#include "ui_optionsdialog.h"

#include <QColorDialog>
#include <QMessageBox>

// The widgets are filled from the committed settings before the window first appears, so a fresh
// dialog starts with nothing to commit and both edit buttons disabled.
OptionsDialog::OptionsDialog(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::optionsWidget>())
{
    ui->setupUi(this);
    loadSettings();
    changed = false;
}

OptionsDialog::~OptionsDialog() = default;

void OptionsDialog::setEditButtons(bool enabled)
{
    ui->button_apply->setEnabled(enabled);
    ui->button_undo->setEnabled(enabled);
}

void OptionsDialog::loadSettings()
{
    const Settings& s = Settings::instance();
    // Setting the boxes fires someChange(); these are no edits.
    loading = true;
    ui->edit_ram->setValue(s.ramUsage);
    ui->edit_gpu->setValue(s.gpuUsage);
    colorValues = s.backgroundColor;
    color = QColor::fromRgbF(s.backgroundColor[0], s.backgroundColor[1], s.backgroundColor[2],
                             s.backgroundColor[3]);
    ui->pointSize->setValue(s.pointSize);
    ui->hideOccluded->setChecked(s.hideOccluded);
    ui->stillDetail->setValue(s.stillDetail);
    loading = false;
    // With no budget box touched since this reload, a later RAM-below-GPU check takes the else
    // branch and raises the RAM box.
    lastEdited = nullptr;
    changed = false;
    setEditButtons(false);
}

void OptionsDialog::someChange()
{
    if (loading)
        return;
    // Only the two budget boxes are remembered; other widgets leave lastEdited alone, so the
    // correction targets the budget box touched last.
    if (sender() == ui->edit_ram || sender() == ui->edit_gpu)
        lastEdited = static_cast<QSpinBox*>(sender());
    changed = true;
    setEditButtons(true);
}

bool OptionsDialog::checkCachesProportions()
{
    const int ram = ui->edit_ram->value();
    const int gpu = ui->edit_gpu->value();
    // Example: RAM 512, GPU 1024 and the GPU box edited last set the GPU box to 512. That setValue
    // fires someChange outside loading, so changed stays true and Apply stays enabled.
    if (ram >= gpu)
        return true;
    // The box the user touched last is the one corrected; after the
    // correction the edit is still pending (Apply stays enabled).
    if (lastEdited == ui->edit_gpu) {
        QMessageBox::warning(nullptr, tr("GPU size warning"),
                             tr("GPU cache size must be smaller or equal than RAM cache size!"),
                             QMessageBox::Ok);
        ui->edit_gpu->setValue(ram);
    } else {
        QMessageBox::warning(nullptr, tr("RAM size warning"),
                             tr("RAM cache size must be greater or equal than GPU cache size!"),
                             QMessageBox::Ok);
        ui->edit_ram->setValue(gpu);
    }
    return false;
}

void OptionsDialog::saveSettings()
{
    // On refusal nothing is written and changed stays true.
    if (!checkCachesProportions())
        return;
    changed = false;
    Settings& s = Settings::instance();
    if (ui->edit_ram->value() != s.ramUsage) {
        s.ramUsage = ui->edit_ram->value();
        emit ramCacheChanged(s.ramUsage);
    }
    if (ui->edit_gpu->value() != s.gpuUsage) {
        s.gpuUsage = ui->edit_gpu->value();
        emit gpuCacheChanged(s.gpuUsage);
    }
    // The colour is written every time, with no signal.
    s.backgroundColor = colorValues;
    if (ui->pointSize->value() != s.pointSize) {
        s.pointSize = ui->pointSize->value();
        emit pointSizeChanged(s.pointSize);
    }
    if (ui->hideOccluded->isChecked() != s.hideOccluded) {
        s.hideOccluded = ui->hideOccluded->isChecked();
        emit hideOccludedChanged(s.hideOccluded);
    }
    // Read by the renderer every frame: no signal needed.
    s.stillDetail = ui->stillDetail->value();
    lastEdited = nullptr;
    setEditButtons(false);
}

void OptionsDialog::on_m_bgcolor_clicked(bool)
{
    // A cancelled colour dialog returns an invalid colour, which keeps the current one.
    const QColor chosen = QColorDialog::getColor(color, nullptr);
    if (!chosen.isValid())
        return;
    color = chosen;
    float r, g, b, a;
    color.getRgbF(&r, &g, &b, &a);
    colorValues = {r, g, b, a};
}

void OptionsDialog::showEvent(QShowEvent* event)
{
    // Reloading on every show drops edits that were declined when the window was last hidden.
    loadSettings();
    setEditButtons(false);
    QWidget::showEvent(event);
}

void OptionsDialog::hideEvent(QHideEvent* event)
{
    // Yes commits through saveSettings, which may still refuse and correct a budget. No leaves the
    // edits in the widgets until the next show reloads them.
    if (changed) {
        const auto answer = QMessageBox::question(
            this, tr("The configuration has changed"),
            tr("You have unsaved changes. Would you like to save your changes?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::Yes)
            saveSettings();
    }
    QWidget::hideEvent(event);
}
