// vistrel-tool: command-line access to the engine (dataset checks, mesh
// imports, renders, ...), one sub-command per job.
#include "command.h"

int main(int argc, char** argv)
{
    return runToolCommand("vistrel-tool", argc, argv);
}
