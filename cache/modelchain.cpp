// Out-of-line destructor: the vtable and moc output live in one unit.
#include "modelchain.h"

ModelChain::~ModelChain() = default;
