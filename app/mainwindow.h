// The program's main window: the GL view in its centre, the menus that open
// datasets (from disk or the recent list), the instructions switch, the
// About box and the warning boxes for dataset errors. Records its own
// geometry in the settings.
#pragma once

#include <QMainWindow>
#include <memory>

namespace Ui {
class MainWindow;
}
class Document;
class GLWidget;
class NetOpenDialog;
class OptionsDialog;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // doc is the scene the window's view shows; it must outlive the window.
    explicit MainWindow(Document& doc, QWidget* parent = nullptr);
    ~MainWindow() override;

    GLWidget* view() const { return glWidget; }
    OptionsDialog* options() const { return optionsDialog.get(); }
    NetOpenDialog* netOpen() const { return netOpenDialog; }
    // The File > Recently opened actions, in menu order.
    QList<QAction*> recentActions() const;

public slots:
    // Opens a dataset; existing local files go to the head of the recent
    // list, URLs are opened but never listed.
    void open(QString filename);
    // Stops rendering and closes the window, which ends the program.
    bool close();
    // Writes the current view (scene, bars and overlay) to a PNG file;
    // false when it cannot be written.
    bool saveView(const QString& path);
    QAction* saveViewAction() const { return _saveViewAction; }

protected slots:
    void openRecent();
    void openHD();
    void openNET();
    void showOptions();
    void showInstructions(bool visible);
    void aboutVistrel();
    void showMessage(QString title, QString body);
    void setWindowTitle(QString title);
    void toggleFullScreen(bool on);
    // File > Save view as image...: asks for a file name.
    void saveViewAs();
    // A photo that exists but cannot be read: one "Error loading" box at a
    // time; failures while one is open go to the message log.
    void photoLoadError(QString path);
    // Shows serverLine() in the status bar while a server the viewer reads
    // from is not answering (its reads are being retried), and takes it
    // away when every server answers again.
    void watchServers();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateRecentFiles(const QString& path);
    void placeWindow();
    void centreOver(QWidget* dialog);

    Document& _doc;
    std::unique_ptr<Ui::MainWindow> ui;
    GLWidget* glWidget = nullptr;
    QAction* _saveViewAction = nullptr;
    // A window of its own, so owned here rather than by a parent.
    std::unique_ptr<OptionsDialog> optionsDialog;
    NetOpenDialog* netOpenDialog = nullptr; // child of the window
    bool photoErrorShown = false;
    bool serversFailing = false;

public:
    // The status-bar line while a server is not answering.
    static QString serverLine();
};
