// The options window: point size, background colour, hiding occluded
// surfaces from the photo and the photo cache budgets. Edits a working copy
// and commits it to the settings on Apply (or when the user agrees to save on
// closing); committed budget, point-size and occlusion changes are announced
// so that they take effect at once.
#pragma once

#include <QColor>
#include <QWidget>

#include <array>
#include <memory>

namespace Ui {
class optionsWidget;
}
class QSpinBox;

class OptionsDialog : public QWidget
{
    Q_OBJECT
public:
    // A window of its own (no parent).
    explicit OptionsDialog(QWidget* parent = nullptr);
    ~OptionsDialog() override;

    // Widgets and state for the tests.
    bool hasChanges() const { return changed; }
    QColor editedColor() const { return color; }

signals:
    void hdCacheChanged(int sizeMB); // kept for the form's interface; never emitted
    void ramCacheChanged(int sizeMB);
    void gpuCacheChanged(int sizeMB);
    void pointSizeChanged(int size);
    // "Hide occluded surfaces" was committed with a new value (the settings
    // hold it already; the scene reads it at the next frame).
    void hideOccludedChanged(bool on);

public slots:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Puts the committed values into the widgets; nothing left to commit.
    void loadSettings();
    // Commits the edits, announcing each budget or point size that changed;
    // refuses (after a warning that corrects the value) while the RAM
    // budget is below the GPU budget.
    void saveSettings();

private slots:
    void someChange();
    // True when RAM >= GPU. Otherwise warns, corrects the box the user
    // edited last (the GPU box lowered to RAM, else the RAM box raised to
    // GPU) and returns false.
    bool checkCachesProportions();
    void on_m_bgcolor_clicked(bool checked);

private:
    void setEditButtons(bool enabled);

    std::unique_ptr<Ui::optionsWidget> ui;
    QColor color;
    // The committed colour as the settings hold it: QColor keeps 16 bits a
    // channel, so an Apply that did not pick a colour stores these, not a
    // rounded copy.
    std::array<float, 4> colorValues{0, 0, 0, 1};
    bool changed = false;
    bool loading = false;
    QSpinBox* lastEdited = nullptr;
};
