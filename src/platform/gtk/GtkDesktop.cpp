#include "platform/gtk/GtkDesktop.h"

#include <gio/gunixmounts.h>
#include <libintl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/BlockDevices.h"
#include "platform/Log.h"

namespace q58::platform::gtk {
namespace {

// GTK's cast macros are C casts; these are the checked-by-eye C++ forms.
template <class To, class From>
To* as(From* object) {
  // No run-time type check happens here, so a wrong target type goes unnoticed until GTK uses the
  // object. The reference count is not touched.
  return reinterpret_cast<To*>(object);
}

// The cast to GCallback hides the handler's parameters from the compiler, so each handler must
// match the signal's documented signature exactly, with data last. data is neither copied nor
// freed: it must outlive the connection or be disconnected first, as runSaveDialog does.
template <class Handler>
gulong connect(gpointer instance, const char* signal, Handler* handler, gpointer data) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                               static_cast<GConnectFlags>(0));
}

// Owns a GObject reference or a GTK top-level until the end of the scope.
struct Unref {
  // unique_ptr skips its deleter for a null pointer, so an empty holder never reaches
  // g_object_unref, which rejects null.
  void operator()(gpointer object) const { g_object_unref(object); }
};
// GTK itself holds a reference to every top-level, so dropping one would not close a dialog;
// destroying it does.
struct DestroyWidget {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};
using DialogPtr = std::unique_ptr<GtkWidget, DestroyWidget>;

// Copies and then frees a GLib string, so it may only be given strings the caller owns, never
// borrowed ones such as a mount's path. Null becomes "", which callers treat as "no answer".
std::string takeString(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

constexpr const char* STYLE = R"css(
button.q58-picture { padding: 0; border: 0; border-radius: 0; box-shadow: none;
  background: #000; min-width: 0; min-height: 0; }
button.q58-shield { padding: 0; border: 0; box-shadow: none; background: transparent; }
label.q58-caption { color: #fff; font-size: 60px; background: transparent; }
image.q58-loading { background: transparent; border: 0; box-shadow: none; }
)css";

// Response id of the open dialog's extra button that takes the shown folder.
constexpr int RESPONSE_FOLDER = 1;

// Compares the part after the last dot, ignoring ASCII case: with "gz" wanted, "a.tar.GZ" matches
// and "gz" alone does not, as it has no dot. The wanted extensions are written without a dot.
bool hasExtension(const std::string& name, const std::vector<std::string>& extensions) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& wanted) {
    return g_ascii_strcasecmp(ext.c_str(), wanted.c_str()) == 0;
  });
}

// GTK fills in only the name fields asked for by the flags given to gtk_file_filter_add_custom.
// The display name is preferred, and an entry with neither name is filtered out.
gboolean filterByExtension(const GtkFileFilterInfo* info, gpointer data) {
  const auto& extensions = *static_cast<const std::vector<std::string>*>(data);
  const char* name = info->display_name ? info->display_name : info->filename;
  return name && hasExtension(name, extensions) ? TRUE : FALSE;
}

void deleteExtensions(gpointer data) { delete static_cast<std::vector<std::string>*>(data); }

void freePixels(guchar* pixels, gpointer) { g_free(pixels); }

// A pixbuf that owns a copy of the picture's rows; null for a malformed picture.
GdkPixbuf* pixbufFrom(const Image& image) {
  // Rules out zero and negative sizes before they are cast to size_t, where a negative one would
  // become huge. bytesPerRow may be larger than three bytes per pixel, the rest being padding.
  if (image.width <= 0 || image.height <= 0 || image.bytesPerRow < image.width * 3) return nullptr;
  size_t rowBytes = static_cast<size_t>(image.width) * 3;
  // The last row may end without its padding: at width 10, height 2 and 32 bytes per row, 32 + 30
  // = 62 bytes are enough, not 64.
  size_t needed = static_cast<size_t>(image.bytesPerRow) * static_cast<size_t>(image.height - 1) + rowBytes;
  if (image.rgb.size() < needed) return nullptr;
  // Rounds the row up to a multiple of four bytes: width 10 gives 30, and 33 with its two low bits
  // cleared is 32.
  size_t stride = (rowBytes + 3) & ~size_t{3};
  // g_malloc ends the program when memory runs out, so the result needs no null check.
  auto* pixels = static_cast<guchar*>(g_malloc(stride * static_cast<size_t>(image.height)));
  for (int row = 0; row < image.height; ++row)
    std::memcpy(pixels + stride * static_cast<size_t>(row),
                image.rgb.data() + static_cast<size_t>(image.bytesPerRow) * static_cast<size_t>(row), rowBytes);
  // The pixbuf uses this buffer without copying it and calls freePixels when its last reference
  // goes, so the Image may be dropped as soon as this returns.
  return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height,
                                  static_cast<int>(stride), freePixels, nullptr);
}

}  // namespace

struct GtkDesktop::Impl {
  WindowOptions options;
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> quitRequested{false};
  // The modal dialogs running, innermost last; main thread.
  std::vector<GtkDialog*> openDialogs;

  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* webView = nullptr;
  GtkWidget* mainButton = nullptr;
  GtkWidget* subButton = nullptr;
  GtkWidget* mainImage = nullptr;
  GtkWidget* subImage = nullptr;
  GtkWidget* listButton = nullptr;
  // Stays null until buildLoadingIndicator, and also after it when the animation could not be
  // loaded.
  GtkWidget* loadingImage = nullptr;
  GtkWidget* loadingCaption = nullptr;

  // A child placed by a fixed frame, or (picture set) by the page's layout rule.
  struct Placement {
    Frame frame;
    Anchor anchor;
    std::optional<PictureButton> picture;
  };
  // Keyed by the overlay's child, and filled by place() alone.
  std::map<GtkWidget*, Placement> placements;

  // The last picture of each button at its own size, scaled again when the window's size
  // changes the button's frame.
  struct Shown {
    // Kept at full size because scaling an already scaled copy would lose detail with every
    // resize.
    std::unique_ptr<GdkPixbuf, Unref> source;
    // The button's frame when the picture was last scaled, not the size of the scaled picture.
    // onOverlayAllocated compares it with the current frame.
    Size box;
  };
  Shown mainShown, subShown;  // of the main and the sub stream
  // A click on the rear picture swaps the two: the main stream's picture then shows in
  // the small button and the sub stream's in the large one.
  bool swapped = false;
  // What setPictureButtons asked for, and whether a page panel covers the pictures; the
  // buttons show only when asked for and not covered.
  bool picturesTransparent = true, picturesEnabled = false;
  bool picturesCovered = false;
  // Full screen as the window manager reports it, or as emulated where none does it.
  bool fullscreen = false;
  bool emulatedFullscreen = false;
  GdkRectangle windowedFrame{};
  guint rescaleSource = 0;  // the pending rescale, 0 when none

  std::function<void()> pageFinished;
  // Its result says whether closing the window also ends the main loop; without a handler it does.
  std::function<bool()> lastWindowClosed;
  bool backForwardDisabled = false;
  std::vector<std::string> pageFolders;  // the folders of the addresses loaded; main thread

  // The placement is stored before the child joins the overlay, so the first position request
  // already finds it. With passThrough, pointer events go to the widgets beneath.
  void place(GtkWidget* child, Frame frame, Anchor anchor, bool passThrough,
             std::optional<PictureButton> picture = std::nullopt) {
    placements[child] = {frame, anchor, picture};
    // Keeps the constructor's gtk_widget_show_all from revealing the child. It appears only once
    // setButtonState or an explicit gtk_widget_show makes it visible.
    gtk_widget_set_no_show_all(child, TRUE);
    gtk_overlay_add_overlay(as<GtkOverlay>(overlay), child);
    gtk_overlay_set_overlay_pass_through(as<GtkOverlay>(overlay), child, passThrough ? TRUE : FALSE);
  }

  // A dialog's own loop runs inside the main loop, which can only end once the dialog
  // has: every open dialog is answered as if the user closed it.
  void quitNow() {
    quitRequested = true;
    for (GtkDialog* dialog : openDialogs) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // Runs a modal dialog until it is answered; after quit has begun none is shown.
  int runDialog(GtkDialog* dialog) {
    if (quitRequested) return GTK_RESPONSE_DELETE_EVENT;
    openDialogs.push_back(dialog);
    const int response = gtk_dialog_run(dialog);
    openDialogs.erase(std::find(openDialogs.begin(), openDialogs.end(), dialog));
    return response;
  }

  // Views that are transparent and disabled are hidden, so the page beneath gets the
  // clicks; an enabled view at alpha 0 stays invisible but takes them.
  static void setButtonState(GtkWidget* button, bool transparent, bool enabled, double alpha) {
    gtk_widget_set_sensitive(button, enabled ? TRUE : FALSE);
    // transparent wins over alpha, which counts only when transparent is false.
    gtk_widget_set_opacity(button, transparent ? 0.0 : alpha);
    // Only transparent and disabled together hide the button. Disabled but not transparent, it
    // stays in view, drawn at alpha.
    gtk_widget_set_visible(button, (!transparent || enabled) ? TRUE : FALSE);
  }

  // No size request: the overlay gives the button its frame, and a picture is always
  // scaled to fit that frame.
  GtkWidget* pictureButton(GtkWidget*& image) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_relief(as<GtkButton>(button), GTK_RELIEF_NONE);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "q58-picture");
    // Keeps the keyboard focus with the page when a picture is clicked.
    gtk_widget_set_can_focus(button, FALSE);
    image = gtk_image_new();
    // Shown by hand, because show_all stops at the button, which place() marks as no-show-all.
    gtk_widget_show(image);
    gtk_container_add(as<GtkContainer>(button), image);
    return button;
  }

  // The page's size: the overlay's allocation, or the window's default size before the
  // first allocation.
  Size pageSize() const {
    // GTK reports a size of 1 for a widget that has had no allocation yet, so 1 or less means "not
    // laid out", not a tiny page.
    int width = gtk_widget_get_allocated_width(overlay);
    int height = gtk_widget_get_allocated_height(overlay);
    if (width <= 1 || height <= 1) return {options.width, options.height};
    return {width, height};
  }

  // Both onChildPosition and showScaled take the frame from here, so a picture is scaled for the
  // very frame its button is given.
  Frame pictureFrame(PictureButton button) const {
    Size page = pageSize();
    PictureFrames frames = pictureFrames(page.width, page.height);
    return button == PictureButton::Main ? frames.main : frames.sub;
  }

  // The picture shown in the button at place.
  Shown& shownAt(PictureButton place) { return (place == PictureButton::Main) != swapped ? mainShown : subShown; }

  void applyPictureButtons() {
    const bool transparent = picturesTransparent || picturesCovered;
    const bool enabled = picturesEnabled && !picturesCovered;
    setButtonState(mainButton, transparent, enabled, 1.0);
    setButtonState(subButton, transparent, enabled, 1.0);
  }

  bool windowManagerFullscreens() const {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GDK_IS_X11_SCREEN(screen))
      return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
#endif
    return true;
  }

  void setFullscreen(bool on) {
    if (on == fullscreen) return;
    log::system(on ? "Full screen on" : "Full screen off");
    GtkWindow* top = as<GtkWindow>(window);
    if (windowManagerFullscreens()) {
      // The window manager's answer (window-state-event) sets the flag.
      if (on)
        gtk_window_fullscreen(top);
      else
        gtk_window_unfullscreen(top);
      return;
    }
    // No window manager to ask (a bare X server): the window takes its monitor's whole
    // frame itself, and gets its own frame back.
    if (on) {
      gtk_window_get_position(top, &windowedFrame.x, &windowedFrame.y);
      gtk_window_get_size(top, &windowedFrame.width, &windowedFrame.height);
      GdkRectangle area{};
      GdkDisplay* display = gtk_widget_get_display(window);
      GdkMonitor* monitor = gtk_widget_get_window(window) ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window))
                                                          : gdk_display_get_primary_monitor(display);
      if (monitor) gdk_monitor_get_geometry(monitor, &area);
      if (area.width <= 0 || area.height <= 0) return;
      gtk_window_move(top, area.x, area.y);
      gtk_window_resize(top, area.width, area.height);
    } else {
      gtk_window_move(top, windowedFrame.x, windowedFrame.y);
      gtk_window_resize(top, windowedFrame.width, windowedFrame.height);
    }
    emulatedFullscreen = on;
    fullscreen = on;
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->emulatedFullscreen) self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  // Escape leaves full screen wherever the keyboard is; the page sees the key as well.
  static gboolean onWindowKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->keyval == GDK_KEY_Escape && self->fullscreen) self->setFullscreen(false);
    return FALSE;
  }

  // A double click on either picture toggles full screen.
  static gboolean onPicturePress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
      self->setFullscreen(!self->fullscreen);
      return TRUE;
    }
    return FALSE;
  }

  // A click on the small picture swaps the cameras (the two clicks of a double click
  // swap them back).
  static void onSubClicked(GtkButton*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->swapped = !self->swapped;
    self->showScaled(PictureButton::Main);
    self->showScaled(PictureButton::Sub);
  }

  void showScaled(PictureButton button) {
    Shown& shown = shownAt(button);
    GtkWidget* view = button == PictureButton::Main ? mainImage : subImage;
    if (!shown.source) {
      gtk_image_clear(as<GtkImage>(view));
      return;
    }
    Frame frame = pictureFrame(button);
    shown.box = {frame.width, frame.height};
    Size fitted = fitInside({gdk_pixbuf_get_width(shown.source.get()), gdk_pixbuf_get_height(shown.source.get())},
                            shown.box);
    std::unique_ptr<GdkPixbuf, Unref> scaled(
        gdk_pixbuf_scale_simple(shown.source.get(), fitted.width, fitted.height, GDK_INTERP_BILINEAR));
    gtk_image_set_from_pixbuf(as<GtkImage>(view), scaled ? scaled.get() : shown.source.get());
  }

  // --- signal handlers (main thread) ---

  static gboolean onChildPosition(GtkOverlay* box, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto found = self->placements.find(child);
    // FALSE leaves the child to the overlay's default placement.
    if (found == self->placements.end()) return FALSE;
    int height = gtk_widget_get_allocated_height(as<GtkWidget>(box));
    const Placement& placement = found->second;
    // Fixed frames are converted at every layout, because the bottom-bound anchors depend on the
    // overlay's current height. Picture buttons ignore their stored frame and anchor.
    Frame frame = placement.picture ? self->pictureFrame(*placement.picture)
                                    : toTopLeft(placement.frame, placement.anchor, height);
    allocation->x = frame.x;
    allocation->y = frame.y;
    allocation->width = frame.width;
    allocation->height = frame.height;
    return TRUE;
  }

  // After a size change the shown pictures are scaled again, from the loop rather than
  // inside the allocation.
  static void onOverlayAllocated(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->rescaleSource != 0) return;
    for (PictureButton button : {PictureButton::Main, PictureButton::Sub}) {
      const Shown& shown = self->shownAt(button);
      Frame frame = self->pictureFrame(button);
      if (shown.source && (shown.box.width != frame.width || shown.box.height != frame.height)) {
        self->rescaleSource = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::rescalePictures, self, nullptr);
        return;
      }
    }
  }

  static gboolean rescalePictures(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The source ends with this call, so its id must be forgotten: a stale one would block every
    // later rescale and have the destructor remove a source that no longer exists.
    self->rescaleSource = 0;
    self->showScaled(PictureButton::Main);
    self->showScaled(PictureButton::Sub);
    return G_SOURCE_REMOVE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // WebKit reports this event after a failed load too, so it means that loading is over, not
    // that it succeeded.
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Handled from the loop rather than inside WebKit's signal, since the handler may run
    // modal dialogs.
    auto* self = static_cast<Impl*>(data);
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::runPageFinished, self, nullptr);
  }

  static gboolean runPageFinished(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->pageFinished) {
      // Called through a copy, so a handler that sets a new one with onPageFinished does not
      // destroy the function being run.
      auto handler = self->pageFinished;
      handler();
    }
    return G_SOURCE_REMOVE;
  }

  // The web view shows the player's page only: a followed web link opens in the user's
  // browser, and any other navigation away from the page is refused.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // FALSE hands other decisions, such as those about responses, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(as<WebKitNavigationPolicyDecision>(decision));
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    // Checked before the address, since a history step could lead to a page that chooseNavigation
    // would let load.
    if (self->backForwardDisabled && kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = address ? address : "";
    // Both conditions are needed: the navigation must come from a link, and from an action of the
    // user rather than a script.
    const bool followed = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && webkit_navigation_action_is_user_gesture(action);
    switch (chooseNavigation(uri, followed, self->pageFolders)) {
      case NavigationChoice::Load:
        // FALSE lets WebKit carry on with the load. A new-window request for the same address
        // falls through to be ignored.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        break;  // never a second window
      case NavigationChoice::OpenInBrowser: {
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(as<GtkWindow>(self->window), uri.c_str(), GDK_CURRENT_TIME, &error)) {
          log::system("Cannot open {} in the browser: {}", uri, error ? error->message : "unknown error");
        }
        // The error is set only on failure, and g_error_free does not accept null.
        if (error) g_error_free(error);
        break;
      }
      case NavigationChoice::Refuse:
        // The cut at 200 bytes keeps a very long address from flooding the log.
        log::system("Navigation away from the page refused: {}", uri.substr(0, 200));
        break;
    }
    // Reached by everything except a page load in this view. TRUE tells WebKit that the decision
    // has been made here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The handler is asked while the window is still showing. Returning TRUE keeps GTK from
  // destroying the window, whose widgets later calls still use.
  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    bool end = self->lastWindowClosed ? self->lastWindowClosed() : true;
    // The window is kept (hidden) until the desktop is destroyed.
    gtk_widget_hide(widget);
    if (end) self->quitNow();
    return TRUE;
  }
};

namespace {

// Carries the callback through WebKit's untyped user data; callPageFunction allocates it and
// onPageCallDone frees it.
struct PageCall {
  std::function<void(std::optional<std::string>)> done;
};

// Takes the PageCall back first, so it is freed on every way out. A script that fails yields no
// value and therefore reaches the callback as nullopt, just like undefined or null; an empty
// string arrives as "".
void onPageCallDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(as<WebKitWebView>(source), result, &error);
  std::optional<std::string> text;
  if (value) {
    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) text = takeString(jsc_value_to_string(value));
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  if (call->done) call->done(std::move(text));
}

// A std::exception is caught here because it must not unwind through GLib's C frames. The function
// object is left alone, as deletePosted owns its release.
gboolean runPosted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (const std::exception& e) {
    log::system("main-thread work failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so the work is freed even if it never ran.
void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GtkDesktop::GtkDesktop(int& argc, char**& argv, WindowOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const WindowOptions& o = impl_->options;
  if (!gtk_init_check(&argc, &argv)) throw std::runtime_error("cannot open the display");

  if (!o.localeDir.empty()) bindtextdomain(o.textDomain.c_str(), o.localeDir.c_str());
  bind_textdomain_codeset(o.textDomain.c_str(), "UTF-8");

  std::unique_ptr<GtkCssProvider, Unref> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), STYLE, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), as<GtkStyleProvider>(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  Impl& d = *impl_;
  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(as<GtkWindow>(d.window), o.title.c_str());
  gtk_window_set_default_size(as<GtkWindow>(d.window), o.width, o.height);
  connect(d.window, "delete-event", &Impl::onDelete, &d);
  connect(d.window, "window-state-event", &Impl::onWindowState, &d);
  connect(d.window, "key-press-event", &Impl::onWindowKey, &d);

  d.overlay = gtk_overlay_new();
  gtk_container_add(as<GtkContainer>(d.window), d.overlay);
  connect(d.overlay, "get-child-position", &Impl::onChildPosition, &d);
  connect(d.overlay, "size-allocate", &Impl::onOverlayAllocated, &d);

  d.webView = as<WebKitWebView>(webkit_web_view_new());
  GdkRGBA dark{0.07, 0.08, 0.10, 1.0};
  webkit_web_view_set_background_color(d.webView, &dark);
  connect(d.webView, "load-changed", &Impl::onLoadChanged, &d);
  connect(d.webView, "decide-policy", &Impl::onDecidePolicy, &d);
  gtk_container_add(as<GtkContainer>(d.overlay), as<GtkWidget>(d.webView));

  d.mainButton = d.pictureButton(d.mainImage);
  d.place(d.mainButton, {}, Anchor::TopLeft, false, PictureButton::Main);
  d.subButton = d.pictureButton(d.subImage);
  d.place(d.subButton, {}, Anchor::TopLeft, false, PictureButton::Sub);
  for (GtkWidget* button : {d.mainButton, d.subButton}) connect(button, "button-press-event", &Impl::onPicturePress, &d);
  connect(d.subButton, "clicked", &Impl::onSubClicked, &d);

  d.listButton = gtk_button_new();
  gtk_button_set_relief(as<GtkButton>(d.listButton), GTK_RELIEF_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(d.listButton), "q58-shield");
  gtk_widget_set_can_focus(d.listButton, FALSE);
  d.place(d.listButton, o.listButton, Anchor::TopLeftToBottom, false);

  gtk_widget_show_all(d.window);
}

// The pending rescale holds a raw pointer to Impl and is removed first. The window is destroyed
// while Impl still exists, because its signal handlers use it.
GtkDesktop::~GtkDesktop() {
  if (impl_->rescaleSource != 0) g_source_remove(impl_->rescaleSource);
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void GtkDesktop::onLastWindowClosed(std::function<bool()> handler) { impl_->lastWindowClosed = std::move(handler); }

int GtkDesktop::run() {
  // If terminate() already ran, entering the loop would leave nothing to end it.
  if (!impl_->quitRequested) gtk_main();
  return 0;
}

Folders GtkDesktop::userFolders(const std::string& resources) {
  Folders folders;
  const char* home = g_get_home_dir();
  folders.home = home ? home : "/";
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  folders.documents = documents ? documents : (std::filesystem::path(folders.home) / "Documents").string();
  if (g_mkdir_with_parents(folders.documents.c_str(), 0700) != 0)
    log::system("Cannot create the documents folder {}", folders.documents);
  folders.temporary = g_get_tmp_dir();
  // Not made when missing: the snapshot dialog then opens in the toolkit's default folder.
  if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) folders.pictures = pictures;
  folders.resources = resources;
  // XDG_RUNTIME_DIR, or the user's cache folder when it is unset.
  folders.runtime = g_get_user_runtime_dir();
  if (g_mkdir_with_parents(folders.runtime.c_str(), 0700) != 0)
    log::system("Cannot create the runtime folder {}", folders.runtime);
  return folders;
}

// May be called from any thread, as GLib locks its main context while adding a source. The work is
// moved to the heap, where it lives until deletePosted.
void GtkDesktop::post(std::function<void()> work) {
  // An idle source, never an immediate call: posted work runs after the current handler
  // returns, in the order posted (sources of one priority run first-in, first-out).
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(work)), deletePosted);
}

bool GtkDesktop::isMainThread() const { return std::this_thread::get_id() == impl_->mainThread; }

void GtkDesktop::loadUri(const std::string& uri) {
  // The program's own addresses, and pages beside them, are the only ones the view shows.
  if (std::string folder = pageFolderOf(uri);
      !folder.empty() && std::find(impl_->pageFolders.begin(), impl_->pageFolders.end(), folder) == impl_->pageFolders.end())
    impl_->pageFolders.push_back(std::move(folder));
  webkit_web_view_load_uri(impl_->webView, uri.c_str());
}

void GtkDesktop::disableBackForwardList() {
  // WebKitGTK keeps its list always; refusing history navigation has the same effect.
  impl_->backForwardDisabled = true;
}

void GtkDesktop::onPageFinished(std::function<void()> handler) { impl_->pageFinished = std::move(handler); }

// Returns at once; the answer comes later through the main loop, in onPageCallDone.
void GtkDesktop::callPageFunction(const std::string& name, const std::string& argument,
                                  std::function<void(std::optional<std::string>)> done) {
  std::string script = pageCallScript(name, argument);
  // The null world name selects the page's own script world, the one in which its global functions
  // are visible.
  webkit_web_view_evaluate_javascript(impl_->webView, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, onPageCallDone, new PageCall{std::move(done)});
}

void GtkDesktop::buildLoadingIndicator(const std::string& gifPath, const std::string& caption) {
  Impl& d = *impl_;
  const WindowOptions& o = d.options;
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufAnimation, Unref> animation(gdk_pixbuf_animation_new_from_file(gifPath.c_str(), &error));
  std::string failure;
  if (animation) {
    d.loadingImage = gtk_image_new_from_animation(animation.get());
    gtk_style_context_add_class(gtk_widget_get_style_context(d.loadingImage), "q58-loading");
    d.place(d.loadingImage, o.loadingImage, Anchor::BottomLeft, true);
  } else {
    failure = error ? error->message : "cannot load " + gifPath;
  }
  if (error) g_error_free(error);

  d.loadingCaption = gtk_label_new(caption.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(d.loadingCaption), "q58-caption");
  gtk_label_set_xalign(as<GtkLabel>(d.loadingCaption), 0.0f);
  gtk_label_set_ellipsize(as<GtkLabel>(d.loadingCaption), PANGO_ELLIPSIZE_END);
  d.place(d.loadingCaption, o.loadingCaption, Anchor::BottomLeft, true);
  gtk_widget_show(d.loadingCaption);
  if (d.loadingImage) gtk_widget_show(d.loadingImage);

  if (!failure.empty()) throw std::runtime_error(failure);
}

void GtkDesktop::setLoadingIndicatorHidden(bool hidden) {
  // Either pointer may be null: both before the indicator is built, the image also after a failed
  // load.
  for (GtkWidget* view : {impl_->loadingImage, impl_->loadingCaption})
    if (view) gtk_widget_set_visible(view, hidden ? FALSE : TRUE);
}

void GtkDesktop::setListButton(bool transparent, bool enabled, double alpha) {
  Impl::setButtonState(impl_->listButton, transparent, enabled, alpha);
}

void GtkDesktop::setPictureButtons(bool transparent, bool enabled) {
  impl_->picturesTransparent = transparent;
  impl_->picturesEnabled = enabled;
  impl_->applyPictureButtons();
}

void GtkDesktop::setPicture(PictureButton button, std::optional<Image> image) {
  Impl::Shown& shown = button == PictureButton::Main ? impl_->mainShown : impl_->subShown;
  shown.source.reset(image ? pixbufFrom(*image) : nullptr);
  const bool other = button == PictureButton::Main ? impl_->swapped : !impl_->swapped;
  impl_->showScaled(other ? PictureButton::Sub : PictureButton::Main);
}

void GtkDesktop::setPicturesCovered(bool covered) {
  impl_->picturesCovered = covered;
  impl_->applyPictureButtons();
}

void GtkDesktop::setFullscreen(std::optional<bool> on) { impl_->setFullscreen(on.value_or(!impl_->fullscreen)); }

int GtkDesktop::runAlert(const AlertRequest& request) {
  GtkMessageType type = request.style == AlertStyle::Critical        ? GTK_MESSAGE_ERROR
                        : request.style == AlertStyle::Informational ? GTK_MESSAGE_INFO
                                                                     : GTK_MESSAGE_WARNING;
  DialogPtr dialog(gtk_message_dialog_new(as<GtkWindow>(impl_->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                          "%s", request.message.c_str()));
  gtk_window_set_title(as<GtkWindow>(dialog.get()), request.message.c_str());
  if (!request.informative.empty())
    gtk_message_dialog_format_secondary_text(as<GtkMessageDialog>(dialog.get()), "%s", request.informative.c_str());
  // Added last to first so the default (first) button sits at the right edge.
  for (size_t i = request.buttons.size(); i-- > 0;)
    gtk_dialog_add_button(as<GtkDialog>(dialog.get()), request.buttons[i].c_str(), static_cast<int>(i));
  if (!request.buttons.empty()) gtk_dialog_set_default_response(as<GtkDialog>(dialog.get()), 0);
  int response = impl_->runDialog(as<GtkDialog>(dialog.get()));
  return response >= 0 && static_cast<size_t>(response) < request.buttons.size() ? response : -1;
}

DialogResult GtkDesktop::runOpenDialog(const OpenDialogRequest& request) {
  const std::string title = request.title.empty() ? localized("Open") : request.title;
  DialogPtr dialog(gtk_file_chooser_dialog_new(
      title.c_str(), as<GtkWindow>(impl_->window),
      request.foldersOnly ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  GtkDialog* box = as<GtkDialog>(dialog.get());
  GtkFileChooser* chooser = as<GtkFileChooser>(dialog.get());
  gtk_dialog_add_button(box, localized("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
  if (request.canChooseFolders && !request.foldersOnly) {
    gtk_dialog_add_button(box, localized("Choose _Folder").c_str(), RESPONSE_FOLDER);
  }
  gtk_dialog_add_button(box, localized("_Open").c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(box, GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!request.fileTypes.empty() && !request.foldersOnly) {
    GtkFileFilter* filter = gtk_file_filter_new();  // owned by the chooser once added
    std::string name;
    for (const auto& type : request.fileTypes) name += (name.empty() ? "*." : ", *.") + type;
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_filter_add_custom(filter, static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME),
                               filterByExtension, new std::vector<std::string>(request.fileTypes), deleteExtensions);
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (request.startFolder) gtk_file_chooser_set_current_folder(chooser, request.startFolder->c_str());

  int response = impl_->runDialog(box);
  DialogResult result;
  if (response == GTK_RESPONSE_ACCEPT) {
    result.ok = true;
    if (gchar* file = gtk_file_chooser_get_filename(chooser)) result.path = takeString(file);
  } else if (response == RESPONSE_FOLDER) {
    result.ok = true;
    std::string chosen = takeString(gtk_file_chooser_get_filename(chooser));
    if (chosen.empty() || !g_file_test(chosen.c_str(), G_FILE_TEST_IS_DIR))
      chosen = takeString(gtk_file_chooser_get_current_folder(chooser));
    if (!chosen.empty()) result.path = chosen;
  }
  return result;
}

DialogResult GtkDesktop::runSaveDialog(const SaveDialogRequest& request) {
  std::string suffix = request.extension.empty() ? "" : "." + request.extension;
  auto withExtension = [&](std::string name) {
    if (!suffix.empty() && !hasExtension(name, {request.extension})) name += suffix;
    return name;
  };

  DialogPtr dialog(gtk_file_chooser_dialog_new(request.title.c_str(), as<GtkWindow>(impl_->window),
                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkDialog* box = as<GtkDialog>(dialog.get());
  GtkFileChooser* chooser = as<GtkFileChooser>(dialog.get());
  gtk_dialog_add_button(box, localized("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(box, localized("_Save").c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(box, GTK_RESPONSE_ACCEPT);
  // The callers never replace a file: they say so themselves when the name is taken, so
  // the dialog must not offer to replace it.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  if (request.startFolder) gtk_file_chooser_set_current_folder(chooser, request.startFolder->c_str());
  gtk_file_chooser_set_current_name(chooser, withExtension(request.proposedName).c_str());

  struct FolderReports {
    std::function<void(const std::string&)> callback;
    std::string last;  // the folder reported last
  } reports{request.folderChanged, {}};
  auto onFolder = +[](GtkFileChooser* source, gpointer data) {
    auto& folders = *static_cast<FolderReports*>(data);
    std::string folder = takeString(gtk_file_chooser_get_current_folder(source));
    if (folder.empty()) return;
    folders.last = folder;
    if (folders.callback) folders.callback(folder);
  };
  connect(chooser, "current-folder-changed", onFolder, &reports);

  int response = impl_->runDialog(box);
  std::string chosen = response == GTK_RESPONSE_ACCEPT ? takeString(gtk_file_chooser_get_filename(chooser)) : "";
  g_signal_handlers_disconnect_matched(chooser, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &reports);
  if (response != GTK_RESPONSE_ACCEPT) return {};
  if (chosen.empty()) return {true, std::nullopt};

  std::string completed = withExtension(chosen);
  // A whole path typed into the name field saves into its folder without the dialog ever
  // showing that folder: report it too, so the caller's folder record names the folder the
  // file goes to.
  std::string folder = std::filesystem::path(completed).parent_path().string();
  if (reports.callback && !folder.empty() && folder != reports.last) reports.callback(folder);
  return {true, completed};
}

std::vector<std::string> GtkDesktop::mountedVolumePaths() {
  std::vector<std::string> paths;
  GList* mounts = g_unix_mounts_get(nullptr);
  for (GList* item = mounts; item; item = item->next) {
    auto* mount = static_cast<GUnixMountEntry*>(item->data);
    // Leaves out system mounts such as /proc. The path belongs to the entry, so it is copied
    // before the entry is freed.
    if (!g_unix_mount_is_system_internal(mount)) paths.emplace_back(g_unix_mount_get_mount_path(mount));
    g_unix_mount_free(mount);
  }
  // Frees only the list's nodes; the loop has already freed each entry.
  g_list_free(mounts);
  return paths;
}

std::optional<VolumeInfo> GtkDesktop::fileSystemInfo(const std::string& path) {
  // Finds a mount only when the path is the mount point itself; a folder inside a volume gives
  // nullopt.
  GUnixMountEntry* mount = g_unix_mount_at(path.c_str(), nullptr);
  if (!mount) return std::nullopt;
  VolumeInfo info;
  info.removable = g_unix_mount_guess_can_eject(mount) != FALSE;
  info.writable = g_unix_mount_is_readonly(mount) == FALSE;
  info.unmountable = g_unix_mount_is_system_internal(mount) == FALSE;
  // The guessed name is a new string to be freed, whereas the type and device path belong to the
  // mount and must be used before it is freed.
  info.description = takeString(g_unix_mount_guess_name(mount));
  info.type = volumeType(g_unix_mount_get_fs_type(mount));
  if (const char* device = g_unix_mount_get_device_path(mount)) info.wholeDisk = wholeDiskOf(device).value_or("");
  g_unix_mount_free(mount);
  return info;
}

// GLib lists the names by preference and ends with "C": fr_CA.UTF-8, fr_CA, fr.UTF-8, fr and C
// become fr-CA and fr. With only "C" set, no code is left and "en" stands in, so the result is
// never empty.
std::vector<std::string> GtkDesktop::preferredLanguages() {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
  std::vector<std::string> codes = languageCodes(names);
  if (codes.empty()) codes.emplace_back("en");
  return codes;
}

std::string GtkDesktop::localized(const std::string& english) {
  // An empty message id would fetch the catalog's header.
  if (english.empty()) return english;
  // Text without a translation comes back unchanged, so callers can always show the result.
  return g_dgettext(impl_->options.textDomain.c_str(), english.c_str());
}

void GtkDesktop::terminate() {
  if (isMainThread()) {
    impl_->quitNow();
    return;
  }
  // The posted work keeps only a raw pointer, so the desktop must still exist when the loop gets
  // to it.
  Impl* self = impl_.get();
  post([self] { self->quitNow(); });
}

}  // namespace q58::platform::gtk
