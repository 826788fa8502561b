// Choosing a mesh importer by the file name's ending, and the importers'
// messages.
#pragma once

#include "cmesh.h"
#include "meshinput.h"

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
// any file content gives a code, never a crash. mesh is emptied first. Files
// the mesh names are looked up in fileName's folder.
MeshImportResult importMesh(CMesh& mesh, const std::string& fileName);
// The same for a file or a memory buffer: source.name selects the importer,
// source.resolver finds the files the mesh names (see MeshSource).
MeshImportResult importMesh(CMesh& mesh, const MeshSource& source);

// The endings importMesh reads, for messages: "ply, stl, off, obj, vmi".
std::string meshEndings();

// The message of an importer's error code; "Unknown error" for codes outside
// the importer's table.
std::string importerMessage(int kind, int code);

// Whether the import left a usable mesh: code 0, or an OBJ warning (odd code).
bool importSucceeded(int kind, int code);

// The individual importers. Each empties mesh, fills it, sets *mask and
// returns its own error code. The fileName forms read that file (names it
// refers to are looked up in its folder); the MeshSource forms read a file
// or memory.
int importPly(CMesh& mesh, const std::string& fileName, int* mask);
int importStl(CMesh& mesh, const std::string& fileName, int* mask);
int importOff(CMesh& mesh, const std::string& fileName, int* mask);
int importObj(CMesh& mesh, const std::string& fileName, int* mask);
int importVmi(CMesh& mesh, const std::string& fileName, int* mask);
int importPly(CMesh& mesh, const MeshSource& source, int* mask);
int importStl(CMesh& mesh, const MeshSource& source, int* mask);
int importOff(CMesh& mesh, const MeshSource& source, int* mask);
int importObj(CMesh& mesh, const MeshSource& source, int* mask);
int importVmi(CMesh& mesh, const MeshSource& source, int* mask);
