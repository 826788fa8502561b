// Dataset model.
#include "vistrelindex.h"

// All six per-shot lists grow by one together, so index i in each list refers to the same shot
// element.
void IndexCollection::appendShot(const QString& colormap, const QString& thumbnail, int sem,
                                 bool projectable, const TarnelCamera& camera, float depth)
{
    _colormaps.append(colormap);
    _thumbnails.append(thumbnail);
    _sems.append(sem);
    _projectable.append(projectable);
    // The stored camera ignores the argument when projectable is false.
    _cameras.append(projectable ? camera : TarnelCamera());
    _depths.append(depth);
}

bool VistrelIndex::isMultiresolution() const
{
    // Compared without case, so "model.VTN" counts as multiresolution.
    return _modelFile.endsWith(QLatin1String(".vtn"), Qt::CaseInsensitive);
}
