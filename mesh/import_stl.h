// STL import (binary and ASCII). The entry point importStl is declared in
// meshimport.h; this header only names the unit.
#pragma once

#include "meshimport.h"

// importStl(mesh, fileName, mask): returns 0, 1 (cannot open) or 2 (the file
// ends inside a facet, or a binary facet count the file cannot hold). *mask is
// always IOM_VERTEXCOORD | IOM_FACEINDEX. Every facet becomes one face with
// three vertices of its own; facet normals and attributes are not kept. On
// code 2 the mesh holds the facets read before the failure.
