// Ending a stream search: FindClose hands objects of Kind::StreamSearch here.
#pragma once

#include "layer_objects.h"

BOOL CloseStreamSearchObject(LayerObject* object);
