// Import of Plenar project files ("PlenarProject" root) into the dataset model:
// the first mesh becomes the model and all rasters one bottom-bar collection.
#pragma once

#include <QString>
#include <functional>

class QDomElement;
class VistrelIndex;

// Reads project (the document element) into index, resolving file names
// against basePath as the index reader does. A camera whose "RotationMatrix"
// holds fewer than sixteen numbers (or is absent) is rejected:
// reportShortMatrix(attribute, tag) is called once and false returned.
// Otherwise returns true; everything else the project lacks takes fixed
// values and is not reported.
bool importProject(
    const QDomElement& project, VistrelIndex& index, const QString& basePath,
    const std::function<void(const QString& attribute, const QString& tag)>& reportShortMatrix);
