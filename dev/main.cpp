// vistrel-dev: regenerates the committed assets (the demo dataset, the
// compiled-in pictures). A developer's program: built, never installed.
#include "tool/command.h"

int main(int argc, char** argv)
{
    return runToolCommand("vistrel-dev", argc, argv);
}
