// Model interface.
#include "model3d.h"

Model3D::Model3D() : QObject(nullptr) {}

Model3D::~Model3D() = default;

void Model3D::setPointSize(float size)
{
    // Only stores the value; render() reads it at the next draw.
    pointSize = size;
}
