// Xlib and every X extension header the backends and their tests use, in one
// place, with Xlib's Status macro taken away: it would rewrite ov::Status in
// all that follows. X's own Status is int.
//
// Include this header instead of the X headers themselves. Once Status is
// gone, an X header first included later would find it missing; with all of
// them included here first, in every file, none is.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#undef Status
