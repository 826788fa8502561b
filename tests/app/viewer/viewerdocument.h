// The one scene document of a viewer test process, made in main() after the
// application object, as the program makes its own.
#pragma once

#include <memory>

class Document;
class MainWindow;

Document& testDocument();

// A main window of 640 x 480 on the test document, shown, with the settings
// back to their defaults and the instructions sheet closed. The caller checks
// that it is exposed (QTest::qWaitForWindowExposed).
std::unique_ptr<MainWindow> showFreshWindow();
