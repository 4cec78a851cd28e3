#pragma once
// The page interface: one global object, window.tolvaneShell, injected into every page before
// its own scripts run.
//
//   invoke(cmd, args = {}) -> Promise: resolves with the command's JSON result, rejects with the
//                             error text (a string)
//   listen(event, cb)      -> unlisten(); cb receives { event, payload }
//   monitorFromPoint(x, y) -> Promise<Monitor | null>   (physical pixels)
//   window: the window the page lives in
//     label                       its label
//     innerSize()                 -> Promise<{ width, height }>   physical pixels
//     outerPosition()             -> Promise<{ x, y }>            physical pixels
//     scaleFactor()               -> Promise<number>
//     setSize({ width, height })  -> Promise<null>                logical pixels
//     setPosition({ x, y })       -> Promise<null>                physical pixels
//     onResized(cb)               -> unlisten(); cb receives { width, height } in physical pixels
//     onResizeStarted(cb)         -> unlisten(); cb is called when a press on the window's edge
//                                    hands the window to the window manager for resizing
//     close()                     -> Promise<null>
//     startDragging()             -> Promise<null>  moves the window with the pressed mouse button
//     currentMonitor()            -> Promise<Monitor | null>
//   Monitor: { name, position: { x, y }, size: { width, height },
//              workArea: { position: { x, y }, size: { width, height } }, scaleFactor }
#include <string>

namespace shell {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "tolvane";
// Commands of the bridge itself carry this prefix; the command surface never sees them.
inline constexpr const char* kWindowCommandPrefix = "shell:";
// The event that carries a window's new size to its page.
inline constexpr const char* kResizedEvent = "shell:resized";
// The event that tells a page the user began resizing its window by the edge.
inline constexpr const char* kResizeStartedEvent = "shell:resize-started";
// The bridge's message that the page's scripts have run and listen to the events named in
// `events` (an empty list once the document is parsed: the page is ready, listening to nothing).
inline constexpr const char* kListeningCommand = "shell:listening";

// The script that defines window.tolvaneShell for the window `label`.
std::string page_bridge_script(const std::string& label);

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& event, const std::string& payload_json);

}  // namespace shell
