// The one scene document of a viewer test process, made in main() after the
// application object, as the program makes its own.
#pragma once

class Document;

Document& testDocument();
