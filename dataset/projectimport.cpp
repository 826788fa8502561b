// Plenar project import: meshes and registered rasters become one model and
// one photo collection; the rest of the dataset takes fixed values.
#include "projectimport.h"

#include "cameraxml.h"
#include "vistrelindex.h"
#include "vistrelindexread.h"

#include <QDomElement>

// Everything is collected first and the index is written only after the loop. A rejected camera
// therefore returns false with index unchanged.
bool importProject(
    const QDomElement& project, VistrelIndex& index, const QString& basePath,
    const std::function<void(const QString& attribute, const QString& tag)>& reportShortMatrix)
{
    QStringList meshes;
    QStringList rasterFiles;
    QVector<TarnelCamera> rasterCameras;

    for (QDomElement group = project.firstChildElement(); !group.isNull();
         group = group.nextSiblingElement()) {
        if (group.tagName() == QLatin1String("RasterGroup")) {
            for (QDomElement raster = group.firstChildElement(QStringLiteral("PLRaster"));
                 !raster.isNull(); raster = raster.nextSiblingElement(QStringLiteral("PLRaster"))) {
                // A raster without a TarnelCamera child keeps a construction-value camera, which
                // is invalid because its focal length is 0. A raster without a Plane child gets an
                // empty file name.
                TarnelCamera camera;
                QString file;
                for (QDomElement part = raster.firstChildElement(); !part.isNull();
                     part = part.nextSiblingElement()) {
                    // When a raster has several TarnelCamera or Plane children, the last one of
                    // each wins.
                    if (part.tagName() == QLatin1String("TarnelCamera")) {
                        bool rotationOk = false;
                        camera = readCamera(part, &rotationOk);
                        if (!rotationOk) {
                            reportShortMatrix(QStringLiteral("RotationMatrix"), part.tagName());
                            // Nothing has been written to index yet, so the whole import is
                            // abandoned cleanly.
                            return false;
                        }
                    } else if (part.tagName() == QLatin1String("Plane")) {
                        file = part.attribute(QStringLiteral("fileName"));
                    }
                }
                rasterCameras.append(camera);
                rasterFiles.append(file);
            }
        } else if (group.tagName() == QLatin1String("MeshGroup")) {
            for (QDomElement mesh = group.firstChildElement(QStringLiteral("PLMesh"));
                 !mesh.isNull(); mesh = mesh.nextSiblingElement(QStringLiteral("PLMesh"))) {
                // A mesh without a file name ends this group's list.
                if (!mesh.hasAttribute(QStringLiteral("filename")))
                    break;
                meshes.append(mesh.attribute(QStringLiteral("filename")));
            }
        }
    }

    IndexCollection c;
    // 0 is the bottom bar.
    c.setThumbnailBar(0);
    c.setShotColor({0.9f, 0.9f, 0.9f, 1.0f});
    QVector<int> positions;
    for (int i = 0; i < rasterFiles.size(); ++i) {
        // One picture serves as both the photograph and its thumbnail.
        const QString file = resolveReference(rasterFiles.at(i), basePath);
        // Every raster gets sem i + 1, counts as projectable, and has depth 1000.
        c.appendShot(file, file, i + 1, true, rasterCameras.at(i), 1000.0f);
        positions.append(i);
    }
    // positions is 0, 1, …, n − 1, the identity, so image k is the k-th raster in document order.
    c.setPositionOfId(positions);
    index.appendCollection(c);

    if (!meshes.isEmpty())
        index.setModelFile(resolveReference(meshes.first(), basePath));
    // The background is always the ortho plane. Colour, lighting, speed and start camera keep
    // their construction values.
    index.setBackgroundKind(BackgroundKind::OrthoPlane);
    return true;
}
