// Filled in by the area that implements it.
#pragma once

#include "ke.h"
