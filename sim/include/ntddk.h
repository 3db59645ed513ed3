// The kernel-mode platform with the non-WDM additions; a superset of wdm.h.
#pragma once

#include "wdm.h"
