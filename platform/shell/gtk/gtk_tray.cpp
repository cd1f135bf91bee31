#include "gtk_tray.h"

#include <gtk/gtk.h>

#include "ov/base/log.h"
#include "x11_window_class.h"

// GtkStatusIcon is deprecated but is what an XEmbed tray embeds; the
// indicator library offers neither a tooltip nor a primary click.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace ov::platform::shell::gtk {

namespace {

const ov::log::Target kLog{"orvendal_platform_shell::tray"};

GdkPixbuf* pixbuf_from(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                             image.width * 4);
    g_bytes_unref(bytes);
    return p;
}

// Gives the icon's tray window its own class (instance and class name), as
// gtk_status_icon_set_name would. That call, on an icon already shown,
// takes the tray window down and builds a new one while the tray host may
// be embedding the first, and GDK then counts one mapping of the new window
// too many: a Gdk-CRITICAL on every start beside a tray. The class is a
// property of the window; setting it leaves the window where it is.
void name_tray_window(GtkStatusIcon* icon, const std::string& name) {
    set_x11_window_class(gtk_status_icon_get_x11_window_id(icon), name);
}

}  // namespace

struct Tray::Impl {
    TrayConfig config;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::pair<GtkWidget*, std::string>> items;

    static void on_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        for (const auto& [widget, id] : self->items)
            if (widget == GTK_WIDGET(item) && self->config.on_menu) self->config.on_menu(id);
    }
    static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gtk_menu_popup_at_pointer(GTK_MENU(self->menu), nullptr);
    }
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        TrayClick click;
        click.button = static_cast<int>(event->button);
        click.phase = event->type == GDK_BUTTON_RELEASE   ? TrayClick::Phase::release
                      : event->type == GDK_BUTTON_PRESS ? TrayClick::Phase::press
                                                        : TrayClick::Phase::double_press;
        if (self->config.on_click) self->config.on_click(click);
        return FALSE;
    }
    static gboolean on_size_changed(GtkStatusIcon* icon, gint, gpointer data) {
        on_embedded(G_OBJECT(icon), nullptr, data);
        return FALSE;
    }
    static void on_embedded(GObject* object, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* icon = GTK_STATUS_ICON(object);
        GdkRectangle area{};
        bool embedded = gtk_status_icon_is_embedded(icon);
        if (embedded) {
            // GTK builds a new tray window for a tray host of another visual.
            name_tray_window(icon, self->config.id);
            gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr);
        }
        kLog.debug("menu-bar icon embedded", "embedded", embedded, "x", area.x, "y", area.y, "width",
                   area.width, "height", area.height);
    }
};

Result<std::unique_ptr<Tray>> Tray::create(TrayConfig config) {
    GdkPixbuf* pixbuf = pixbuf_from(config.image);
    if (!pixbuf) return fail("menu-bar icon: the image has no pixels");
    std::unique_ptr<Tray> tray(new Tray());
    tray->impl_ = std::make_unique<Impl>();
    Impl& impl = *tray->impl_;
    impl.config = std::move(config);

    impl.menu = gtk_menu_new();
    g_object_ref_sink(impl.menu);
    for (const auto& item : impl.config.menu) {
        GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(w, item.enabled);
        g_signal_connect(w, "activate", G_CALLBACK(Impl::on_item), &impl);
        gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), w);
        impl.items.emplace_back(w, item.id);
    }
    gtk_widget_show_all(impl.menu);

    impl.icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    name_tray_window(impl.icon, impl.config.id);
    gtk_status_icon_set_tooltip_text(impl.icon, impl.config.tooltip.c_str());
    g_signal_connect(impl.icon, "popup-menu", G_CALLBACK(Impl::on_popup), &impl);
    g_signal_connect(impl.icon, "button-press-event", G_CALLBACK(Impl::on_button), &impl);
    g_signal_connect(impl.icon, "button-release-event", G_CALLBACK(Impl::on_button), &impl);
    g_signal_connect(impl.icon, "notify::embedded", G_CALLBACK(Impl::on_embedded), &impl);
    g_signal_connect(impl.icon, "size-changed", G_CALLBACK(Impl::on_size_changed), &impl);
    gtk_status_icon_set_visible(impl.icon, TRUE);
    return tray;
}

Tray::~Tray() {
    if (!impl_) return;
    if (impl_->icon) {
        g_signal_handlers_disconnect_by_data(impl_->icon, impl_.get());
        gtk_status_icon_set_visible(impl_->icon, FALSE);
        g_object_unref(impl_->icon);
    }
    if (impl_->menu) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
}

const std::string& Tray::id() const { return impl_->config.id; }

Status Tray::set_image(const Image& image) {
    GdkPixbuf* pixbuf = pixbuf_from(image);
    if (!pixbuf) return fail("menu-bar icon: the image has no pixels");
    gtk_status_icon_set_from_pixbuf(impl_->icon, pixbuf);
    g_object_unref(pixbuf);
    return {};
}

Status Tray::set_tooltip(std::string_view text) {
    std::string t(text);
    gtk_status_icon_set_tooltip_text(impl_->icon, t.c_str());
    kLog.debug("menu-bar tooltip set", "text", t);
    return {};
}

}  // namespace ov::platform::shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
