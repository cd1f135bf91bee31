// The GTK 3 + WebKitGTK 4.1 shell: one GtkWindow with a WebKitWebView that
// shows the stored page over the application's own scheme, the command bridge
// through a reply-capable script message handler in an isolated world, the
// menu-bar icon, and the main loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge_scripts.h"
#include "gtk_tray.h"
#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/platform/shell/link_opener.h"
#include "ov/platform/shell/shell.h"

namespace ov::platform::shell {

namespace {

const ov::log::Target kLog{"orvendal_platform_shell"};

std::string page_prefix() { return std::string(kPageOrigin) + "/"; }
bool is_own_page(std::string_view uri) { return uri.starts_with(page_prefix()) || uri == kPageOrigin; }

// The application's background tasks, counted so that the shell can wait
// for every one of them before what they use goes. Each task holds the group,
// so the group outlives the last of them.
struct TaskGroup {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool closed = false;
};

// A caller of run_on_main waiting for its closure: done once it ran, or
// given up when the loop ends first.
struct MainWait {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    void finish() {
        std::lock_guard lock(mu);
        over = true;
        cv.notify_all();
    }
};

class GtkShell final : public Shell, public ShellApp {
public:
    GtkShell(const AppConfig& config, Hooks hooks) : config_(config), hooks_(std::move(hooks)) {}
    ~GtkShell() override;

    Status build();
    int run() override;

    bool has_window(std::string_view label) const override { return window_ && label == config_.window.label; }
    Status show_window(std::string_view label) override { return with_window(label, gtk_widget_show); }
    Status hide_window(std::string_view label) override { return with_window(label, gtk_widget_hide); }
    Status focus_window(std::string_view label) override {
        return with_window(label, [](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
    }
    Status unminimize_window(std::string_view label) override {
        return with_window(label, [](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
    }
    Result<bool> window_visible(std::string_view label) const override {
        if (!has_window(label)) return fail("no window " + std::string(label));
        return static_cast<bool>(gtk_widget_get_visible(window_));
    }

    const Image* default_window_icon() const override {
        return config_.default_icon ? &*config_.default_icon : nullptr;
    }
    Status install_tray(TrayConfig config) override;
    bool has_tray(std::string_view id) const override { return tray_ && tray_->id() == id; }
    Status set_tray_image(std::string_view id, const Image& image) override {
        if (!has_tray(id)) return fail("no menu-bar icon " + std::string(id));
        return tray_->set_image(image);
    }
    Status set_tray_tooltip(std::string_view id, std::string_view text) override {
        if (!has_tray(id)) return fail("no menu-bar icon " + std::string(id));
        return tray_->set_tooltip(text);
    }

    Status emit_all(std::string_view event, std::string_view json_payload) override;
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    void run_on_main(std::function<void()> fn) override;
    void spawn_task(std::string name, std::function<void()> fn) override;
    void exit(int status) override;

private:
    // Queues fn for the main loop; false, and fn is dropped, once the loop is
    // ending. Only the main thread ever runs it: a closure is never run on
    // the calling thread, even when nobody iterates the loop any more.
    bool post_to_main(std::function<void()> fn);
    // From the moment the loop is ending: nothing posted runs any more, and
    // every run_on_main caller still waiting is let go.
    void end_main_work();
    // Waits until every task spawn_task started has returned; none starts after.
    void wait_for_tasks();
    // A close request of the window, from the window manager or the page:
    // the application's close handler decides.
    void request_close();

    template <class F>
    Status with_window(std::string_view label, F&& op) {
        if (!has_window(label)) return fail("no window " + std::string(label));
        op(window_);
        return {};
    }
    void deliver_event(const std::string& event, const std::string& payload);
    void serve(WebKitURISchemeRequest* request);
    gboolean on_bridge(JSCValue* message, WebKitScriptMessageReply* reply);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void open_outside(const std::string& uri);
    // The shell's own services that the page may use besides the
    // application's commands: the version, its window, the link opener.
    void serve_shell_service(const std::string& name, const std::string& args, JSCContext* js, Reply reply);

    static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkShell*>(self)->serve(request);
    }
    static gboolean on_bridge_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self) {
        return static_cast<GtkShell*>(self)->on_bridge(message, reply);
    }
    static gboolean on_decide_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
        return static_cast<GtkShell*>(self)->on_decide_policy(d, t);
    }
    static GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri) static_cast<GtkShell*>(self)->open_outside(uri);
        return nullptr;  // window.open() answers null; no second web view
    }
    static gboolean on_script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
        static_cast<GtkShell*>(self)->show_script_dialog(dialog);
        return TRUE;
    }
    // The page's alert, confirm and prompt, in a dialog of the application's
    // own, titled with its name rather than the page's address.
    void show_script_dialog(WebKitScriptDialog* dialog);
    static gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<GtkShell*>(self)->close_allowed() ? FALSE : TRUE;
    }
    bool close_allowed() { return !hooks_.on_close_requested || hooks_.on_close_requested(*this, config_.window.label); }
    static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        kLog.debug("page loaded");
        static_cast<GtkShell*>(self)->flush_early_events();
    }
    // Events sent before the page first finished loading would find no
    // listener; the page gets them once it has loaded, in their order.
    void flush_early_events() {
        page_loaded_ = true;
        auto early = std::move(early_events_);
        for (const auto& [event, payload] : early) deliver_event(event, payload);
    }

    AppConfig config_;
    Hooks hooks_;
    std::thread::id main_thread_ = std::this_thread::get_id();
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<gtk::Tray> tray_;
    int exit_status_ = 0;
    bool quitting_ = false;
    bool page_loaded_ = false;
    std::vector<std::pair<std::string, std::string>> early_events_;
    std::mutex main_mu_;
    bool main_ending_ = false;  // guarded by main_mu_
    std::vector<std::shared_ptr<MainWait>> main_waits_;  // guarded by main_mu_
    std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

GtkShell::~GtkShell() {
    tray_.reset();
    if (window_) gtk_widget_destroy(window_);
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
}

Status GtkShell::build() {
    if (!config_.pages) return fail("the application has no page files");
    // The window's class and the application's name come from these.
    g_set_prgname(config_.identifier.c_str());
    g_set_application_name(config_.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    std::string data_dir = config_.storage_dir + "/data", cache_dir = config_.storage_dir + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), on_scheme, this, nullptr);
    // The page speaks the user's language (LANGUAGE, LC_ALL, LC_MESSAGES,
    // LANG), also when the C library has no locale of that name.
    std::vector<std::string> languages;
    for (const gchar* const* name = g_get_language_names(); *name; ++name) {
        std::string tag(*name);
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(languages.begin(), languages.end(), tag) == languages.end()) languages.push_back(tag);
    }
    if (!languages.empty()) {
        std::vector<const gchar*> list;
        for (const auto& l : languages) list.push_back(l.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context_, list.data());
    }

    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + gtk::kBridgeHandler).c_str(),
                     G_CALLBACK(on_bridge_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, gtk::kBridgeHandler,
                                                                           gtk::kBridgeWorld);
    // Both scripts go into every frame, so a call from a frame other than the
    // top one reaches native code and is refused there, visibly.
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        gtk::kRelayScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        gtk::kBridgeWorld, nullptr, nullptr);
    WebKitUserScript* api = webkit_user_script_new(gtk::kPageApiScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, relay);
    webkit_user_content_manager_add_script(content_, api);
    webkit_user_script_unref(relay);
    webkit_user_script_unref(api);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_cb), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create_cb), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed_cb), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog_cb), this);

    const WindowConfig& w = config_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_role(GTK_WINDOW(window_), w.label.c_str());
    if (config_.default_icon) {
        const Image& icon = *config_.default_icon;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                      icon.width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        g_object_unref(pixbuf);
    }
    if (w.background) {
        // Until the page has drawn, the window shows its colour, not white.
        const Colour& c = *w.background;
        GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, 1.0};
        webkit_web_view_set_background_color(view_, &rgba);
        char css[64];
        std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", c.red, c.green, c.blue);
        GtkCssProvider* provider = gtk_css_provider_new();
        if (gtk_css_provider_load_from_data(provider, css, -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_cb), this);
    return {};
}

void GtkShell::show_script_dialog(WebKitScriptDialog* dialog) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* box = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            alert ? GTK_BUTTONS_CLOSE : GTK_BUTTONS_OK_CANCEL, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), config_.product_name.c_str());
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
        gtk_widget_show(entry);
    }
    if (!alert) gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // Answered when the user does; the page's script waits until then.
    struct Pending {
        WebKitScriptDialog* dialog;
        GtkWidget* entry;
    };
    auto on_response = +[](GtkDialog* box, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        if (!pending->dialog) return;
        const bool ok = response == GTK_RESPONSE_OK;
        switch (webkit_script_dialog_get_dialog_type(pending->dialog)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(pending->dialog, ok);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                webkit_script_dialog_prompt_set_text(pending->dialog,
                                                     ok ? gtk_entry_get_text(GTK_ENTRY(pending->entry)) : nullptr);
                break;
            default: break;
        }
        webkit_script_dialog_close(pending->dialog);
        webkit_script_dialog_unref(pending->dialog);
        pending->dialog = nullptr;
        gtk_widget_destroy(GTK_WIDGET(box));
    };
    g_signal_connect_data(box, "response", G_CALLBACK(on_response), new Pending{webkit_script_dialog_ref(dialog), entry},
                          [](gpointer data, GClosure*) {
                              auto* pending = static_cast<Pending*>(data);
                              if (pending->dialog) webkit_script_dialog_unref(pending->dialog);
                              delete pending;
                          },
                          GConnectFlags(0));
    gtk_widget_show(box);
}

int GtkShell::run() {
    auto quit_on_signal = [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->exit(0);
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, quit_on_signal, this);
    g_unix_signal_add(SIGINT, quit_on_signal, this);

    if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent::ready, config_.window.visible);
    std::string start = std::string(kPageOrigin) + config_.window.path;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(window_);
    if (!config_.window.visible) gtk_widget_hide(window_);
    if (hooks_.setup) hooks_.setup(*this);
    if (!quitting_) gtk_main();
    end_main_work();
    if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent::exit_requested, false);
    wait_for_tasks();
    return exit_status_;
}

void GtkShell::exit(int status) {
    if (!on_main_thread()) {
        post_to_main([this, status] { exit(status); });
        return;
    }
    if (quitting_) return;
    quitting_ = true;
    exit_status_ = status;
    // A task may be waiting for the loop this very moment; it must not wait
    // for a loop that will not turn again.
    end_main_work();
    if (gtk_main_level() > 0) gtk_main_quit();
}

bool GtkShell::post_to_main(std::function<void()> fn) {
    struct Posted {
        GtkShell* shell;
        std::function<void()> fn;
    };
    {
        std::lock_guard lock(main_mu_);
        if (main_ending_) return false;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            bool ending;
            {
                std::lock_guard lock(posted->shell->main_mu_);
                ending = posted->shell->main_ending_;
            }
            if (!ending) posted->fn();
            return G_SOURCE_REMOVE;
        },
        new Posted{this, std::move(fn)}, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

void GtkShell::end_main_work() {
    std::vector<std::shared_ptr<MainWait>> waiting;
    {
        std::lock_guard lock(main_mu_);
        main_ending_ = true;
        waiting.swap(main_waits_);
    }
    for (auto& w : waiting) w->finish();
}

void GtkShell::run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    auto wait = std::make_shared<MainWait>();
    {
        std::lock_guard lock(main_mu_);
        if (main_ending_) {
            kLog.debug("call for the main loop dropped; the application is ending");
            return;
        }
        main_waits_.push_back(wait);
    }
    bool posted = post_to_main([this, fn = std::move(fn), wait] {
        fn();
        {
            std::lock_guard lock(main_mu_);
            std::erase(main_waits_, wait);
        }
        wait->finish();
    });
    if (!posted) return;  // end_main_work has let it go already
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->over; });
}

void GtkShell::spawn_task(std::string name, std::function<void()> fn) {
    auto group = tasks_;
    {
        std::lock_guard lock(group->mu);
        if (group->closed) {
            kLog.debug("task not started; the application is ending", "task", name);
            return;
        }
        ++group->running;
    }
    ov::spawn_thread(std::move(name), [group, fn = std::move(fn)]() mutable {
        // What the task holds goes before the shell may learn it has ended.
        std::move(fn)();
        fn = nullptr;
        std::lock_guard lock(group->mu);
        --group->running;
        group->cv.notify_all();
    }).detach();
}

void GtkShell::wait_for_tasks() {
    std::unique_lock lock(tasks_->mu);
    tasks_->closed = true;
    if (tasks_->running > 0) kLog.debug("waiting for the application's tasks", "running", tasks_->running);
    tasks_->cv.wait(lock, [&] { return tasks_->running == 0; });
}

Status GtkShell::install_tray(TrayConfig config) {
    OV_TRY(tray_, gtk::Tray::create(std::move(config)));
    return {};
}

Status GtkShell::emit_all(std::string_view event, std::string_view json_payload) {
    if (!on_main_thread()) {
        // Once the loop is ending the page hears nothing more; that is no fault.
        if (!post_to_main([this, e = std::string(event), p = std::string(json_payload)] { deliver_event(e, p); }))
            kLog.debug("event dropped; the application is ending", "event", event);
        return {};
    }
    if (!view_) return fail("no window to deliver the event to");
    deliver_event(std::string(event), std::string(json_payload));
    return {};
}

void GtkShell::deliver_event(const std::string& event, const std::string& payload) {
    if (!view_) return;
    if (!page_loaded_) {
        early_events_.emplace_back(event, payload);
        return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    auto* name = new std::string(event);
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__ovDeliver) window.__ovDeliver(event, payload);", -1, g_variant_builder_end(&args),
        gtk::kBridgeWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> event(static_cast<std::string*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) {
                kLog.debug("event not delivered", "event", *event, "error", error->message);
                g_error_free(error);
            }
        },
        name);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    ServedPage page;
    if (uri && is_own_page(uri)) page = resolve_page(*config_.pages, webkit_uri_scheme_request_get_path(request));
    Result<std::string> bytes = page.file ? decompress(*page.file) : fail("not found");
    if (!bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        kLog.warn("page file not served", "uri", uri ? uri : "", "error", bytes.error());
        return;
    }
    gsize size = bytes->size();
    GBytes* body = g_bytes_new_take(g_memdup2(bytes->data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean GtkShell::on_bridge(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto text_of = [&](const char* key) {
        JSCValue* v = jsc_value_object_get_property(message, key);
        std::string out;
        if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            out = s;
            g_free(s);
        }
        if (v) g_object_unref(v);
        return out;
    };
    JSCValue* top_value = jsc_value_object_get_property(message, "top");
    bool top = top_value && jsc_value_is_boolean(top_value) && jsc_value_to_boolean(top_value);
    if (top_value) g_object_unref(top_value);
    std::string command = text_of("command"), args = text_of("args"), href = text_of("href");
    const char* view_uri = webkit_web_view_get_uri(view_);

    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    Reply answer([this, js, reply](bool ok, std::string text) {
        // Once the loop is ending the page is going too; the answer is dropped.
        post_to_main([js, reply, ok, text = std::move(text)] {
            // {ok, value: the result's JSON text} or {ok, error: the failure
            // text}; the relay parses the value, so nothing here escapes.
            JSCValue* v = jsc_value_new_object(js, nullptr, nullptr);
            JSCValue* flag = jsc_value_new_boolean(js, ok);
            JSCValue* body = jsc_value_new_string(js, text.c_str());
            jsc_value_object_set_property(v, "ok", flag);
            jsc_value_object_set_property(v, ok ? "value" : "error", body);
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(body);
            g_object_unref(flag);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });

    // Only the top frame of the application's own page may call: the relay
    // reads both facts in its isolated world, and the view's address must
    // agree, so no other frame or origin reaches a command.
    if (!top || !is_own_page(href) || !view_uri || !is_own_page(view_uri)) {
        kLog.warn("bridge call refused", "command", command, "top_frame", top, "href", href);
        answer.fail("call refused: not from the application's page");
        return TRUE;
    }
    if (args.empty()) args = "{}";
    if (command.starts_with(kShellServicePrefix)) {
        serve_shell_service(command, args, js, std::move(answer));
        return TRUE;
    }
    Call call{config_.window.label, command, std::move(args), std::move(answer)};
    bool handled = hooks_.commands && hooks_.commands(*this, call);
    if (!handled) call.reply.fail("command " + command + " not found");
    return TRUE;
}

void GtkShell::serve_shell_service(const std::string& name, const std::string& args, JSCContext* js, Reply reply) {
    std::string_view service = std::string_view(name).substr(kShellServicePrefix.size());
    if (service == "app_version") return reply.ok("\"" + config_.version + "\"");
    if (service == "window_hide") {
        (void)hide_window(config_.window.label);
        return reply.ok("null");
    }
    if (service == "window_minimize") {
        if (window_) gtk_window_iconify(GTK_WINDOW(window_));
        return reply.ok("null");
    }
    if (service == "window_close" || service == "window_destroy") {
        reply.ok("null");
        // Not from inside the web view's own handler: the view may go.
        post_to_main([this] { request_close(); });
        return;
    }
    if (service == "open_url") {
        std::string url;
        JSCValue* parsed = jsc_value_new_from_json(js, args.c_str());
        JSCValue* value = parsed && jsc_value_is_object(parsed) ? jsc_value_object_get_property(parsed, "url") : nullptr;
        bool is_text = value && jsc_value_is_string(value);
        if (is_text) {
            char* text = jsc_value_to_string(value);
            url = text;
            g_free(text);
        }
        if (value) g_object_unref(value);
        if (parsed) g_object_unref(parsed);
        if (!is_text) return reply.fail(name + ": missing required key url");
        if (!link_allowed(url) || !hooks_.open_link) return reply.fail(name + ": refused to open an address of this kind");
        // The opener waits for its program; keep that off the main loop.
        auto owned = std::make_shared<Reply>(std::move(reply));
        spawn_task("ov-link-opener", [open = hooks_.open_link, url, owned, name] {
            if (auto s = open(url); !s) owned->fail(name + ": " + s.error().to_string());
            else owned->ok("null");
        });
        return;
    }
    kLog.warn("shell service refused", "service", name);
    reply.fail(name + " is not granted to the page");
}

void GtkShell::request_close() {
    if (!window_ || !close_allowed()) return;
    GtkWidget* w = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
}

gboolean GtkShell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The web view never leaves the application's page. A link the user
    // follows, or one meant for a new window, opens outside instead; other
    // loads (frames, scripted redirects) are dropped, so a page cannot make
    // the machine open addresses on its own.
    bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || user_link) open_outside(uri);
    else kLog.debug("navigation refused", "uri", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkShell::open_outside(const std::string& uri) {
    if (is_own_page(uri) || !hooks_.open_link) return;
    // The opener waits for its program; keep that off the main loop.
    spawn_task("ov-link-opener", [open = hooks_.open_link, uri] {
        if (auto s = open(uri); !s) kLog.warn("link not opened", "error", s.error());
    });
}

}  // namespace

Result<std::unique_ptr<ShellApp>> build_gtk_shell(const AppConfig& config, Hooks hooks) {
    auto shell = std::make_unique<GtkShell>(config, std::move(hooks));
    OV_CHECK_CTX(shell->build(), "build the application shell");
    return std::unique_ptr<ShellApp>(std::move(shell));
}

}  // namespace ov::platform::shell
