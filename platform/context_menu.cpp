// What a window's context menu offers: WebKit's own items, less those that do nothing useful in
// this window. A new window is never opened (the navigation policy refuses every one, and sends
// an outside address to the default browser), and nothing takes a download, which WebKit would
// drop into the downloads folder without a word; the inspector exists only with the web view's
// developer extras. Copying, pasting and the editing items stay, and so do Back, Forward, Stop and
// Reload, which act on the frames as in a browser.

#include <webkit2/webkit2.h>

#include "window_shell_internal.hpp"

namespace quillmore::platform::detail {

namespace {

bool works_here(WebKitContextMenuAction action, bool developer_extras) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return false;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return developer_extras;
    default:
      return true;
  }
}

// Connected once per web view, which the handler outlives: nothing to disconnect.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  bool developer_extras = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
  // Removed items leave separators behind: none first, last, or next to another.
  bool after_item = false;
  GList* item = webkit_context_menu_get_items(menu);
  while (item != nullptr) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    item = item->next;
    bool separator = webkit_context_menu_item_is_separator(entry);
    if (separator ? !after_item : !works_here(webkit_context_menu_item_get_stock_action(entry), developer_extras)) {
      webkit_context_menu_remove(menu, entry);
    } else {
      after_item = !separator;
    }
  }
  guint count = webkit_context_menu_get_n_items(menu);
  if (count > 0) {
    auto* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void trim_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace quillmore::platform::detail
