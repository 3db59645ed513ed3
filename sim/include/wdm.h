// The kernel-mode platform as a driver sees it.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "km/list.h"
#include "km/iosb.h"
#include "km/ke.h"
#include "km/ex.h"
#include "km/ob.h"
#include "km/rtl.h"
#include "km/mm.h"
#include "km/io.h"
#include "km/po.h"
#include "km/pnp.h"
#include "km/zw.h"
#include "km/rtlreg.h"
#include "km/se.h"
