// Main window.
#include "mainwindow.h"

#include "core/messagelog.h"
#include "glwidget.h"
#include "io/request.h"
#include "netopendialog.h"
#include "optionsdialog.h"
#include "photos/pccontroller.h"
#include "scene/document.h"
#include "scene/settings.h"
#include "ui_mainwindow.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>

MainWindow::MainWindow(Document& doc, QWidget* parent)
    : QMainWindow(parent), _doc(doc), ui(std::make_unique<Ui::MainWindow>())
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/images/vistrel.png")));
    Settings& settings = Settings::instance();
    ui->actionShowInstructions->setChecked(settings.instructionsVisible);
    connect(&_doc, &Document::showInstructions, this, &MainWindow::showInstructions);

    glWidget = new GLWidget(_doc);
    ui->OpenGLContainer->addWidget(glWidget);
    connect(glWidget, &GLWidget::setStatusBar, ui->statusBar,
            [this](const QString& text) { ui->statusBar->showMessage(text); });
    connect(glWidget, &GLWidget::error, this, &MainWindow::showMessage);
    connect(glWidget, &GLWidget::warning, this, &MainWindow::showMessage);

    optionsDialog = std::make_unique<OptionsDialog>();
    optionsDialog->setVisible(false);
    connect(optionsDialog.get(), &OptionsDialog::ramCacheChanged, &_doc, &Document::setRAMcapacity);
    connect(optionsDialog.get(), &OptionsDialog::gpuCacheChanged, &_doc, &Document::setGPUcapacity);
    connect(optionsDialog.get(), &OptionsDialog::pointSizeChanged, &_doc, &Document::setPointSize);
    // The scene reads the setting every frame: one new frame shows it.
    connect(optionsDialog.get(), &OptionsDialog::hideOccludedChanged, &_doc, &Document::redraw);

    netOpenDialog = new NetOpenDialog(this);
    netOpenDialog->setVisible(false);
    connect(netOpenDialog, &NetOpenDialog::urlChosen, this, &MainWindow::open);

    connect(&_doc, &Document::photoLoadError, this, &MainWindow::photoLoadError);

    // The loaders retry on their own threads; a light poll reports it here,
    // rather than a signal from every loader into the window.
    auto* serverWatch = new QTimer(this);
    connect(serverWatch, &QTimer::timeout, this, &MainWindow::watchServers);
    serverWatch->start(250);

    connect(&_doc, &Document::datasetName, this, &MainWindow::setWindowTitle);

#if defined(__GLIBC__)
    // Photos and patches of a few hundred kilobytes are made and freed all
    // the time, on many threads. glibc gives each thread an arena of its own
    // (up to eight per core) and kept what they freed there, scattered: in a
    // soak resident memory climbed by about 45 MB a minute while the heap in
    // use and the caches stayed level. Trimming once a second (the free pages
    // go back to the system) left 5 MB a minute; two arenas, where the next
    // photo or patch reuses what the last one freed, none over four minutes.
    mallopt(M_ARENA_MAX, 2);
    auto* trim = new QTimer(this);
    connect(trim, &QTimer::timeout, this, [] { malloc_trim(0); });
    trim->start(1000);
#endif

    // Not placed in any menu; window-wide shortcuts.
    addAction(ui->actionFull_screen_on_off);
    addAction(ui->actionIndex);
    connect(ui->actionFull_screen_on_off, &QAction::toggled, this, &MainWindow::toggleFullScreen);
    connect(ui->actionIndex, &QAction::triggered, ui->actionShowInstructions, &QAction::toggle);

    // Writes what the view shows to a PNG file; before Close.
    _saveViewAction = new QAction(tr("Save view as image…"), this);
    _saveViewAction->setObjectName(QStringLiteral("actionSave_view_as_image"));
    ui->menuFile->insertAction(ui->actionClose, _saveViewAction);
    ui->menuFile->insertSeparator(ui->actionClose);
    connect(_saveViewAction, &QAction::triggered, this, &MainWindow::saveViewAs);

    updateRecentFiles(QString());
    placeWindow();
}

MainWindow::~MainWindow() = default;

void MainWindow::placeWindow()
{
    const Settings& s = Settings::instance();
    if (s.windowMaximized || s.windowPos == QPoint(0, 0) || s.windowSize == QSize(-1, -1)) {
        const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
        move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
    } else {
        move(s.windowPos);
        resize(s.windowSize);
    }
}

QList<QAction*> MainWindow::recentActions() const
{
    return ui->menuRecently_opened->actions();
}

void MainWindow::open(QString filename)
{
    if (QFileInfo(filename).isFile())
        updateRecentFiles(filename);
    glWidget->loadDataset(filename);
}

void MainWindow::updateRecentFiles(const QString& path)
{
    Settings& s = Settings::instance();
    if (!path.isEmpty()) {
        QStringList list{path};
        for (const QString& f : s.recentFiles)
            if (!list.contains(f))
                list.append(f);
        if (list.size() > s.maxRecentFiles && !list.isEmpty())
            list.removeLast();
        s.recentFiles = list;
    }
    ui->menuRecently_opened->clear();
    for (int i = 0; i < s.recentFiles.size(); ++i) {
        const QString& file = s.recentFiles.at(i);
        QAction* a = ui->menuRecently_opened->addAction(
            QStringLiteral("&%1 %2").arg(i + 1).arg(QFileInfo(file).fileName()));
        a->setData(file);
        connect(a, &QAction::triggered, this, &MainWindow::openRecent);
    }
}

void MainWindow::openRecent()
{
    if (auto* action = qobject_cast<QAction*>(sender()))
        open(action->data().toString());
}

void MainWindow::openHD()
{
    const QStringList& recent = Settings::instance().recentFiles;
    const QString start =
        !recent.isEmpty() && QFileInfo(recent.first()).isFile() ? recent.first() : QString();
    const QString file = QFileDialog::getOpenFileName(this, tr("Open file"), start,
                                                      tr("Vistrel index file (*.vsx)"));
    if (!file.isEmpty())
        open(file);
}

void MainWindow::saveViewAs()
{
    const QString file = QFileDialog::getSaveFileName(this, tr("Save view as image"), QString(),
                                                      tr("PNG image (*.png)"));
    if (file.isEmpty())
        return;
    if (!saveView(file))
        showMessage(tr("Save view"), tr("The view could not be written to %1.").arg(file));
}

bool MainWindow::saveView(const QString& path)
{
    // The view draws one frame into an image of its own: the scene with
    // whatever is over it, as the user sees it.
    const QImage image = glWidget->grabFramebuffer();
    return !image.isNull() && image.save(path, "PNG");
}

void MainWindow::centreOver(QWidget* dialog)
{
    dialog->move(pos().x() + (width() - dialog->width()) / 2,
                 pos().y() + (height() - dialog->height()) / 2);
}

void MainWindow::openNET()
{
    centreOver(netOpenDialog);
    netOpenDialog->show();
}

void MainWindow::showOptions()
{
    centreOver(optionsDialog.get());
    optionsDialog->show();
}

void MainWindow::photoLoadError(QString path)
{
    if (photoErrorShown) {
        MessageLog::append(QStringLiteral("Error loading: ") + path);
        return;
    }
    photoErrorShown = true;
    QMessageBox::information(this, tr("Error loading"), path, QMessageBox::Ok);
    photoErrorShown = false;
}

QString MainWindow::serverLine()
{
    return tr("Server not answering; retrying…");
}

void MainWindow::watchServers()
{
    const bool failing = io::Loader::serversNotAnswering() > 0;
    const bool shown = ui->statusBar->currentMessage() == serverLine();
    // Kept in view while the trouble lasts: the model's refinement messages
    // would otherwise replace it at once. Taken away on recovery only if it
    // is still the one shown.
    if (failing && !shown)
        ui->statusBar->showMessage(serverLine());
    else if (!failing && serversFailing && shown)
        ui->statusBar->clearMessage();
    serversFailing = failing;
}

void MainWindow::showInstructions(bool visible)
{
    Settings::instance().instructionsVisible = visible;
    ui->actionShowInstructions->setChecked(visible);
    // Also reached from the constructor, before the view exists.
    if (glWidget)
        glWidget->update();
}

void MainWindow::aboutVistrel()
{
    QMessageBox::about(
        this, tr("About Vistrel 2.0"),
        tr("<p><b>Vistrel 2.0</b></p>"
           "<p>This program uses the following libraries under the GNU LGPL version 2.1 "
           "licence:</p><ul><li>Qt 4.6</li></ul>"
           "<p>Vistrel shows 3D models together with the photographs they were made from: fly "
           "to a photograph's viewpoint and see it projected onto the model.</p>"
           "<p>Copyright the Vistrel developers. All rights reserved.</p>"));
}

void MainWindow::showMessage(QString title, QString body)
{
    QMessageBox::warning(this, title, body, QMessageBox::Ok, QMessageBox::NoButton);
}

void MainWindow::setWindowTitle(QString title)
{
    QString text = tr("Vistrel 2.0");
    if (!title.isEmpty())
        text += QStringLiteral(" - ") + title;
    QMainWindow::setWindowTitle(text);
}

void MainWindow::toggleFullScreen(bool on)
{
    if (on)
        showFullScreen();
    else if (Settings::instance().windowMaximized)
        showMaximized();
    else
        showNormal();
}

bool MainWindow::close()
{
    glWidget->stopRender();
    _doc.pcController()->stop();
    return QMainWindow::close();
}

void MainWindow::keyPressEvent(QKeyEvent*) {}

void MainWindow::keyReleaseEvent(QKeyEvent*) {}

void MainWindow::moveEvent(QMoveEvent* event)
{
    Settings& s = Settings::instance();
    // Full-screen geometry is not the window's own.
    if (isFullScreen())
        return QMainWindow::moveEvent(event);
    s.windowPos = frameGeometry().topLeft();
    s.windowMaximized = isMaximized();
    QMainWindow::moveEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    Settings& s = Settings::instance();
    if (isFullScreen())
        return QMainWindow::resizeEvent(event);
    s.windowSize = event->size();
    s.windowMaximized = isMaximized();
    QMainWindow::resizeEvent(event);
}

void MainWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QMainWindow::changeEvent(event);
}
