// Xlib and every X extension header the backends and their tests use, in one
// place, with the macros of Xlib's that clash with C++ names taken away:
// Status would rewrite ov::Status in all that follows, None and Bool
// GoogleTest's type None and function Bool. X's own Status is int; Bool
// becomes a type and None a constant of what they stood for, so X's calls
// read as before, and no header after this one, in a file or in a batch of
// files compiled as one, is rewritten.
//
// Include this header instead of the X headers themselves. Once the macros
// are gone, an X header first included later would find them missing; with
// all of them included here first, in every file, none is.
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
#undef Bool
#undef None
using Bool = int;
inline constexpr XID None = 0L;
