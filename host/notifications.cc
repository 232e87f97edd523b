#include "host/notifications.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <orvanel/product.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace orvanel::host {

std::optional<Arrival> arrivalOf(const std::vector<engine::Notice>& notices) {
  std::optional<Arrival> strongest;
  for (const auto& n : notices) {
    if (n.type == "alert") return Arrival::Alert;
    if (n.type == "message" || n.type == "group-message") strongest = Arrival::Message;
  }
  return strongest;
}

namespace {

// The freedesktop notification service, and the portal used inside a sandbox.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Notification";
// The portal names notifications by the application's own id.
constexpr const char* kPortalId = "arrival";
// Urgency levels of the freedesktop service's "urgency" hint.
constexpr unsigned char kNormal = 1, kCritical = 2;

constexpr const char* kSummary = "Orvanel";

const char* bodyOf(Arrival a) { return a == Arrival::Alert ? "An alert arrived" : "New message"; }

bool sandboxed() {
  return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS) || std::getenv("SNAP") != nullptr;
}

}  // namespace

struct Notifications::Impl {
  GtkWindow* window = nullptr;
  bool enabled = false;
  bool portal = sandboxed();
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  bool busRequested = false;
  guint signals[3] = {0, 0, 0};

  // The strongest arrival since the window was last focused; nothing when no
  // notification is wanted.
  std::optional<Arrival> wanted;
  // Arrivals counted, and arrivals the last sent notification covers: every
  // arrival shows the notification again (replacing it).
  std::uint64_t arrivals = 0, sent = 0;
  // The service's id of the shown notification (0: none), and whether a
  // Notify call is still waiting for that id.
  std::uint32_t shown = 0;
  bool inFlight = false;
  bool portalShown = false;
  // An activation token the service sent for the coming activation.
  std::string token;

  ~Impl() {
    g_cancellable_cancel(cancel);
    detach();
    if (bus) {
      for (guint& s : signals) {
        if (s) g_dbus_connection_signal_unsubscribe(bus, s);
      }
      g_object_unref(bus);
    }
    g_object_unref(cancel);
  }

  void detach() {
    if (!window) return;
    g_signal_handlers_disconnect_by_data(window, this);
    window = nullptr;
  }

  bool focused() const {
    if (!window) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    bool minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    return gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && !minimised;
  }

  void arrived(Arrival a) {
    if (!enabled || !window || focused()) return;
    if (!wanted || *wanted < a) wanted = a;
    ++arrivals;
    gtk_window_set_urgency_hint(window, TRUE);
    sync();
  }

  void withdraw() {
    wanted.reset();
    if (window) gtk_window_set_urgency_hint(window, FALSE);
    // Nothing was ever sent without the bus.
    if (bus) sync();
  }

  // Brings the service in line with `wanted`: one Notify per arrival not yet
  // shown, a close once nothing is wanted. One call at a time, so that a
  // replacement names the id the service gave.
  void sync() {
    if (!bus) {
      requestBus();
      return;
    }
    if (inFlight) return;
    if (wanted && sent < arrivals) {
      sent = arrivals;
      portal ? portalAdd(*wanted) : notify(*wanted);
    } else if (!wanted) {
      close();
    }
  }

  void requestBus() {
    if (busRequested) return;
    busRequested = true;
    g_bus_get(G_BUS_TYPE_SESSION, cancel, &Impl::onBus, this);
  }

  static void onBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // Cancelled (the object is gone) or no session bus: nothing to show on.
      g_error_free(error);
      return;
    }
    auto* self = static_cast<Impl*>(data);
    self->bus = bus;
    self->subscribe();
    self->sync();
  }

  void subscribe() {
    if (portal) {
      signals[0] = g_dbus_connection_signal_subscribe(
          bus, kPortal, kPortalInterface, "ActionInvoked", kPortalPath, kPortalId,
          G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onPortalAction, this, nullptr);
      return;
    }
    signals[0] = g_dbus_connection_signal_subscribe(bus, kService, kService, "ActionInvoked", kPath,
                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &Impl::onAction, this, nullptr);
    signals[1] = g_dbus_connection_signal_subscribe(bus, kService, kService, "NotificationClosed",
                                                    kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &Impl::onClosed, this, nullptr);
    signals[2] = g_dbus_connection_signal_subscribe(bus, kService, kService, "ActivationToken",
                                                    kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    &Impl::onToken, this, nullptr);
  }

  // ---- The freedesktop service ----------------------------------------------

  void notify(Arrival a) {
    std::string icon(product::IDENTIFIER);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency",
                          g_variant_new_byte(a == Arrival::Alert ? kCritical : kNormal));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(icon.c_str()));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
    inFlight = true;
    g_dbus_connection_call(bus, kService, kPath, kService, "Notify",
                           g_variant_new("(susssasa{sv}i)", kSummary, shown, icon.c_str(), kSummary,
                                         bodyOf(a), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                           &Impl::onNotified, this);
  }

  static void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (gone) return;
      // No service (or it refused): the arrival is not shown; a later one tries again.
      auto* self = static_cast<Impl*>(data);
      self->inFlight = false;
      self->shown = 0;
      return;
    }
    auto* self = static_cast<Impl*>(data);
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    self->inFlight = false;
    self->shown = id;
    // The window may have been focused, or more arrived, while the call ran.
    self->sync();
  }

  void close() {
    if (portal) {
      if (!portalShown) return;
      portalShown = false;
      g_dbus_connection_call(bus, kPortal, kPortalPath, kPortalInterface, "RemoveNotification",
                             g_variant_new("(s)", kPortalId), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
      return;
    }
    if (!shown) return;
    g_dbus_connection_call(bus, kService, kPath, kService, "CloseNotification",
                           g_variant_new("(u)", std::exchange(shown, 0u)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void onAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id == 0 || id != self->shown) return;
    self->raise();
  }

  static void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Dismissed or expired: the next arrival makes a new one.
    if (id != 0 && id == self->shown) self->shown = 0;
  }

  static void onToken(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    if (id != 0 && id == self->shown) self->token = token;
  }

  // ---- The portal -----------------------------------------------------------

  void portalAdd(Arrival a) {
    GVariantBuilder n;
    g_variant_builder_init(&n, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&n, "{sv}", "title", g_variant_new_string(kSummary));
    g_variant_builder_add(&n, "{sv}", "body", g_variant_new_string(bodyOf(a)));
    g_variant_builder_add(&n, "{sv}", "priority",
                          g_variant_new_string(a == Arrival::Alert ? "urgent" : "normal"));
    g_variant_builder_add(&n, "{sv}", "default-action", g_variant_new_string("app.raise"));
    portalShown = true;
    g_dbus_connection_call(bus, kPortal, kPortalPath, kPortalInterface, "AddNotification",
                           g_variant_new("(sa{sv})", kPortalId, &n), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void onPortalAction(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, gpointer data) {
    static_cast<Impl*>(data)->raise();
  }

  // ---- The window ----------------------------------------------------------

  void raise() {
    if (!window) return;
    if (!token.empty()) gtk_window_set_startup_id(window, std::exchange(token, {}).c_str());
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // A window manager that prevents focus stealing raises a window for an
    // activation only with a real time of the server.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
    // Presenting a hidden window only shows it; shown first, it is also focused.
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present_with_time(window, time);
  }

  void focusChanged() {
    if (focused()) withdraw();
  }

  static void onActive(GObject*, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->focusChanged();
  }

  static gboolean onState(GtkWidget*, GdkEventWindowState*, gpointer data) {
    static_cast<Impl*>(data)->focusChanged();
    return FALSE;
  }

  static void onDestroy(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->detach(); }
};

Notifications::Notifications() : impl_(std::make_unique<Impl>()) {}

Notifications::~Notifications() = default;

void Notifications::attach(GtkWindow* window) {
  impl_->detach();
  impl_->window = window;
  g_signal_connect(window, "notify::is-active", G_CALLBACK(&Impl::onActive), impl_.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::onState), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::onDestroy), impl_.get());
}

void Notifications::setEnabled(bool on) {
  if (impl_->enabled == on) return;
  impl_->enabled = on;
  if (!on) impl_->withdraw();
}

void Notifications::noticed(const std::vector<engine::Notice>& notices) {
  if (auto a = arrivalOf(notices)) impl_->arrived(*a);
}

}  // namespace orvanel::host
