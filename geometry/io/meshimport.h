// Choosing a mesh importer by the file name's ending, and the importers'
// messages.
#pragma once

#include "cmesh.h"

#include <string>

// Importer kinds, used to look up messages.
enum MeshImporterKind
{
    ImporterUnknown = 0,
    ImporterPly = 1,
    ImporterStl = 2,
    ImporterOff = 3,
    ImporterObj = 4,
    ImporterVmi = 5
};

struct MeshImportResult
{
    int code = 0; // 0 on success; otherwise see importerMessage(kind, code)
    int mask = 0; // Mask::IOM_* bits of what the file provided
    int kind = ImporterUnknown;
};

// Imports fileName into mesh with the importer its ending selects ("ply",
// "stl", "off", "obj", "vmi", compared in lower case; no dot required). A name
// that matches none gives code 1 with kind 0 ("Unknown type"). Never throws;
// any file content gives a code, never a crash. mesh is emptied first.
MeshImportResult importMesh(CMesh& mesh, const std::string& fileName);

// The message of an importer's error code; "Unknown error" for codes outside
// the importer's table.
std::string importerMessage(int kind, int code);

// Whether the import left a usable mesh: code 0, or an OBJ warning (odd code).
bool importSucceeded(int kind, int code);

// The individual importers. Each empties mesh, fills it, sets *mask and
// returns its own error code.
int importPly(CMesh& mesh, const std::string& fileName, int* mask);
int importStl(CMesh& mesh, const std::string& fileName, int* mask);
int importOff(CMesh& mesh, const std::string& fileName, int* mask);
int importObj(CMesh& mesh, const std::string& fileName, int* mask);
int importVmi(CMesh& mesh, const std::string& fileName, int* mask);
