#pragma once
// Keeping the keyboard focus inside the program while a focused window is made anew.
//
// Unmapping the window that holds the focus makes the window manager hand the focus to another
// window (openbox: the next one in its focus order, usually the application under the popover).
// That application takes it when it gets round to the window manager's request, which on a busy
// machine can come after the window made anew was activated, with the very same timestamp, so the
// X server lets it through: the new window loses the focus, and its page takes that for the user
// leaving. While a window of the program's own holds the focus, the window manager hands it to
// nobody and only the window made anew takes it back.
#include <gtk/gtk.h>

#include <memory>

namespace shell {

struct FocusKeeper;
struct FocusKeeperRelease {
  void operator()(FocusKeeper* keeper) const;
};
using FocusKeeperPtr = std::unique_ptr<FocusKeeper, FocusKeeperRelease>;

// An unmanaged input-only window off the screen that takes the focus now and holds it until it is
// released; nothing when the display is not X11.
FocusKeeperPtr keep_focus(GtkWidget* window);

// Gives the keeper to `window`, which releases it once it has the focus again, or when it is
// hidden or destroyed first (then the focus goes where the window manager sends it, as for any
// hidden window). A newer keeper replaces the older one.
void release_on_focus(GtkWidget* window, FocusKeeperPtr keeper);

}  // namespace shell
