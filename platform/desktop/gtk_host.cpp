/*
 * Shows the application's page in a GTK window with a WebKit view and carries the traffic between
 * that page and the bridge. GtkHost::run builds everything, loads the start page and stays in the
 * main loop until the window is gone. Messages come in through injected scripts and on_message;
 * answers and events leave through an outbox guarded by `mu`, which any thread may fill and the
 * main loop empties. Two URI schemes serve the packed pages, the uploads and local files. Closing
 * by the user asks a listening page first, with a timer as fallback.
 */
#include "platform/desktop/gtk_host.hpp"

#include "infrastructure/log/log.hpp"
#include "platform/desktop/outbox.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tsn::desktop {

namespace {

constexpr const char* kTarget = "tessarindo_desktop";
constexpr std::size_t kMaxQueuedEvents = 10000;
// Events wait at most this long for others to share their delivery: the engine's level reports
// (every 33 ms or so) and the preview's then reach the page in one script run.
constexpr std::chrono::milliseconds kEventInterval{30};
// Reports where only the newest counts: a waiting one is replaced.
bool latest_only(std::string_view event) { return event == "audio-levels" || event == "preview-level"; }
// Counted from the close request sent to the page until the window is destroyed without waiting
// for it any longer.
constexpr guint kCloseFallbackSeconds = 5;
// A page that dies again soon after coming back waits longer before the next try, up to this.
constexpr guint kMaxReloadDelaySeconds = 30;
// Two deaths of the web process less than this apart count as quick. The clock they are compared
// on counts microseconds, hence the factor.
constexpr gint64 kStableAfterUs = 30 * G_USEC_PER_SEC;

// The script message handler lives in a world of its own, which only the relay below enters, in
// the app's top frame only. The page's handle posts to the relay through an element that the two
// hand each other at document start, before any other script runs, and that is never in the
// document after: no other script can post to it. The handle itself is withdrawn from the page's
// window for good once a subframe appears, so a same-origin subframe cannot reach it through
// `parent` either; the page's scripts take it at their start, as the front end does.
constexpr const char* kBridgeWorld = "tessarindo-bridge";

// In the bridge world of the top frame: takes the element it is handed (once) and passes each
// message posted to it on to the handler.
constexpr const char* kRelayScript = R"JS(
(function () {
  if (window.top !== window) return;
  var handler = window.webkit.messageHandlers.tessarindo;
  var taken = false;
  var take = function (e) {
    var channel = e.target;
    if (taken || !channel || channel.localName !== 'tessarindo-channel') return;
    taken = true;
    e.preventDefault();
    document.removeEventListener('tessarindo-channel', take, true);
    channel.addEventListener('tessarindo-post', function (m) {
      if (typeof m.detail === 'string') handler.postMessage(m.detail);
    });
  };
  document.addEventListener('tessarindo-channel', take, true);
  document.dispatchEvent(new Event('tessarindo-relay'));
})();
)JS";

// Hands a delivery (the JSON text of an array of messages) to the page.
constexpr const char* kReceiveBody =
    "const t = window.__tessarindo; if (t && t.receive) t.receive(JSON.parse(batch));";

// Runs in the page's top frame before its own scripts: the platform, and the handle the page
// posts to, which passes each message to the relay. The relay may run before or after this.
constexpr const char* kBootScript = R"JS(
(function () {
  if (window.top !== window) return;
  window.__tessarindo = Object.assign(window.__tessarindo || {}, { platform: 'linux' });
  var doc = document;
  var channel = doc.createElement('tessarindo-channel');
  var handed = false;
  var hand = function () {
    if (handed) return;
    var holder = doc.documentElement || doc;
    holder.appendChild(channel);
    handed = !channel.dispatchEvent(new Event('tessarindo-channel', { bubbles: true, cancelable: true }));
    holder.removeChild(channel);
  };
  hand();
  if (!handed) {
    doc.addEventListener('tessarindo-relay', function once() {
      doc.removeEventListener('tessarindo-relay', once);
      hand();
    });
  }
  var post = function (text) {
    channel.dispatchEvent(new CustomEvent('tessarindo-post', { detail: String(text) }));
  };
  var handle = Object.freeze({ messageHandlers: Object.freeze({ tessarindo: Object.freeze({ postMessage: post }) }) });
  var open = true;
  var framed = function () {
    if (window.length > 0) open = false;
    return !open;
  };
  var watch = new MutationObserver(function () {
    if (framed()) watch.disconnect();
  });
  watch.observe(doc, { childList: true, subtree: true });
  Object.defineProperty(window, 'webkit', {
    get: function () { return framed() ? undefined : handle; },
  });
})();
)JS";

// Links with target _blank, or clicked with Ctrl or Shift, open in the system's browser.
constexpr const char* kOpenerScript = R"JS(
(function () {
  var handler = window.webkit && window.webkit.messageHandlers.tessarindo;
  if (!handler) return;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var path = e.composedPath ? e.composedPath() : [e.target];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.tagName && n.tagName.toUpperCase() === 'A') { a = n; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var u;
    try { u = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(u.protocol) < 0) return;
    e.preventDefault();
    handler.postMessage(JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url: u.href } }));
  });
})();
)JS";

// The slash belongs to the test: without it an address whose host merely begins with "localhost"
// would pass as the app's own. A null address counts as empty and so is not from the app.
bool from_app(const char* uri) {
    std::string_view u = uri ? uri : "";
    std::string origin = std::string(kAppOrigin) + "/";
    return u.starts_with(origin);
}

// The schemes that may leave the app for the system's handler, the same four that the page's
// opener script accepts. This test is for the link clicks that reach the engine's navigation
// decision instead.
bool openable(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
           uri.starts_with("tel:");
}

// A part of a file, read with pread as WebKit asks for it. The stream is not pollable, so its
// asynchronous reads run on GLib's worker threads, never on the main loop.
struct TsnFileRange {
    // Has to be the first member, because GObject casts between this struct and GInputStream by
    // the plain pointer.
    GInputStream parent;
    // Owned by the stream; -1 before a file is attached and after the close.
    int fd;
    // The place of the next read. It is kept here because pread does not move the descriptor's own
    // position.
    guint64 offset;
    // Bytes still to be handed out; at 0 the stream reports its end.
    guint64 left;
};
struct TsnFileRangeClass {
    GInputStreamClass parent_class;
};
// Defines tsn_file_range_get_type and the parent class pointer, and expects the class_init and
// init functions below under exactly these names.
G_DEFINE_TYPE(TsnFileRange, tsn_file_range, G_TYPE_INPUT_STREAM)

void close_range_fd(TsnFileRange* self) {
    // Close and finalize both come here. Without the reset to -1 the second call would close a
    // number that may by then belong to another file.
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
}

// Reads at most `count` bytes and never past the range. With offset 100, 50 bytes left and a count
// of 4096 it asks for 50, then stands at offset 150 with 0 left, and the next call returns 0,
// which means end of stream.
gssize tsn_file_range_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = reinterpret_cast<TsnFileRange*>(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    const gsize want = static_cast<gsize>(std::min<guint64>(count, self->left));
    if (want == 0 || self->fd < 0) return 0;
    ssize_t n;
    // A signal that interrupts the read before any data came is no error, so the same read is
    // tried again.
    do n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved first, since the calls that build the error may change errno themselves.
        const int err = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
        return -1;
    }
    if (n == 0) self->left = 0;  // the file shrank: end the answer here
    self->offset += static_cast<guint64>(n);
    // `left` is unsigned, so the subtraction is capped to keep it from wrapping round to a huge
    // count.
    self->left -= std::min<guint64>(self->left, static_cast<guint64>(n));
    return n;
}

gboolean tsn_file_range_close(GInputStream* stream, GCancellable*, GError**) {
    close_range_fd(reinterpret_cast<TsnFileRange*>(stream));
    return TRUE;
}

// Covers a stream that is dropped without having been closed. The parent's finalize comes last,
// since it takes the instance down.
void tsn_file_range_finalize(GObject* object) {
    close_range_fd(reinterpret_cast<TsnFileRange*>(object));
    G_OBJECT_CLASS(tsn_file_range_parent_class)->finalize(object);
}

void tsn_file_range_class_init(TsnFileRangeClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = tsn_file_range_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = tsn_file_range_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = tsn_file_range_close;
}

// GObject clears a new instance to zero, and 0 is a valid descriptor, so the mark for "no file"
// has to be set by hand.
void tsn_file_range_init(TsnFileRange* self) { self->fd = -1; }

// Takes the answer's descriptor.
GInputStream* file_range_stream(LocalFileAnswer& answer) {
    auto* self = static_cast<TsnFileRange*>(g_object_new(tsn_file_range_get_type(), nullptr));
    self->fd = answer.release_fd();
    self->offset = answer.offset;
    self->left = answer.length;
    return G_INPUT_STREAM(self);
}

// Sends status, headers and body; the two overloads below end here. `stream` is only borrowed: the
// response takes a reference of its own, and the callers drop theirs afterwards. The header set is
// given away to the response and so is not freed here.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& r, GInputStream* stream, gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The page and the local files have different schemes and so different origins; without this
    // header the page's script could not fetch a local file and read it.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
    // Copies the body, because WebKit may still be reading it after this function has returned and
    // `r` is gone.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    finish(request, r, stream, static_cast<gint64>(r.body.size()));
    g_object_unref(stream);
}

void finish(WebKitURISchemeRequest* request, LocalFileAnswer& answer) {
    // Without a descriptor the head carries its own body, and the answer goes out from memory.
    if (answer.fd < 0) return finish(request, answer.head);
    const auto length = static_cast<gint64>(answer.length);
    GInputStream* stream = file_range_stream(answer);
    finish(request, answer.head, stream, length);
    g_object_unref(stream);
}

// A local-file request, checked and opened on a worker thread.
struct FileJob {
    // A copy, so the worker thread does not read the host's options.
    LocalFileScope scope;
    std::string path;
    std::string range;
    LocalFileAnswer answer;
};

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < uri_list.size()) {
        std::size_t end = uri_list.find('\n', pos);
        if (end == std::string_view::npos) end = uri_list.size();
        std::string line(uri_list.substr(pos, end - pos));
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr)) {
            out.emplace_back(path);
            g_free(path);
        }
    }
    return out;
}

// The state and the signal handlers of one window. Widgets, timers and URI schemes hold its plain
// address, so it must not move while they exist.
struct GtkHost::Impl {
    GtkHost* self = nullptr;
    GtkHostOptions options;
    Bridge* bridge = nullptr;
    Host::Hooks hooks;
    Menu menu;

    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menubar = nullptr;
    WebKitWebView* view = nullptr;
    std::atomic<bool> running{false};

    // Main thread only.
    bool ready = false;
    // Set by the first close request and not cleared again, so further clicks on the close button
    // do not send the event twice.
    bool close_pending = false;
    // The page has been told of a drag over it and has not yet heard of its drop or leave.
    bool drag_entered = false;
    // The user let go before the drag's data came; on_drag_data sends the drop once it has the
    // paths.
    bool drop_pending = false;
    std::vector<std::string> drag_paths;  // of the drag over the view, once its data came
    // While set, on_query_tooltip refuses every tooltip.
    bool tooltip_held = false;
    gdouble press_x = 0, press_y = 0;

    // Shared with other threads.
    std::mutex mu;
    Outbox outbox{kEventInterval, kMaxQueuedEvents};
    // The id of the one scheduled flush, 0 when there is none. Read and written under `mu`.
    guint flush_source = 0;
    bool flush_timed = false;  // flush_source is a timeout, not the next turn
    guint close_timer = 0;
    guint reload_timer = 0;
    // How many deaths in a row each followed the one before within kStableAfterUs; it sets the
    // reload delay.
    int quick_deaths = 0;
    gint64 last_death_us = 0;
    // Cleared when the host goes; tasks posted by then do nothing.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    // The flag goes down first, so tasks posted earlier turn into no-ops. The sources still
    // pending carry this object's address and would run on freed memory, so they are removed.
    ~Impl() {
        alive->store(false);
        std::lock_guard lock(mu);
        if (flush_source) g_source_remove(flush_source);
        if (close_timer) g_source_remove(close_timer);
        if (reload_timer) g_source_remove(reload_timer);
    }

    std::string start_url() const {
        if (!options.start_url.empty()) return options.start_url;
        return std::string(kAppOrigin) + "/" + options.config->window.page;
    }

    void schedule_flush() {
        // Called with `mu` held. Answers go at the next turn; events alone when their interval is up.
        const bool events = ready && outbox.has_events();
        // Answers count even while the page is not ready. Events do not: they stay queued until
        // set_ready(true) comes through here again.
        if (!outbox.has_answers() && !events) return;
        auto wait = outbox.has_answers() ? Outbox::Clock::duration::zero()
                                         : outbox.events_due_in(Outbox::Clock::now());
        // A flush already set for the next turn is soon enough for anything, and a running timer
        // is kept while nothing is due at once. Only an answer or an event already due replaces
        // the timer: with 20 ms left on it, a new answer removes it and leaves at the next turn.
        if (flush_source && (flush_timed == false || wait > Outbox::Clock::duration::zero())) return;
        if (flush_source) g_source_remove(flush_source);
        // Rounded up, so the timer does not fire before the events are due: 12.3 ms becomes 13. A
        // wait above zero also cannot turn into 0, which would choose the immediate path.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        flush_timed = ms > 0;
        // `mu` stays held until the id is stored. The callback begins by taking `mu`, so it cannot
        // clear flush_source before it was set, even when another thread schedules it.
        flush_source = flush_timed ? g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &Impl::flush_cb, this, nullptr)
                                   : g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::flush_cb, this, nullptr);
    }

    static gboolean flush_cb(gpointer data) {
        static_cast<Impl*>(data)->flush();
        return G_SOURCE_REMOVE;
    }

    void flush() {
        std::vector<std::string> batch;
        {
            // The batch is taken under the lock and sent without it, so other threads can go on
            // queueing while WebKit works. With flush_source cleared, the next message can
            // schedule a new run.
            std::lock_guard lock(mu);
            flush_source = 0;
            flush_timed = false;
            batch = outbox.take(ready, Outbox::Clock::now());
        }
        // After on_destroy has cleared `view` there is nobody to send to, and what was taken is
        // dropped.
        if (batch.empty() || !view) return;
        // Each message is complete JSON text already, so brackets and commas are enough to make
        // one array that the page parses in a single step.
        std::string text = "[";
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (i) text += ',';
            text += batch[i];
        }
        text += ']';
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            // Not text a GVariant can carry: the array as a script of its own.
            std::string script = "window.__tessarindo&&window.__tessarindo.receive&&window.__tessarindo.receive(" + text + ");";
            webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
            return;
        }
        // One function body for every delivery, the messages its argument: the engine compiles the
        // body once instead of a new script each time.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        // The variant takes the copied string over and frees it; the call below in turn consumes
        // the finished dictionary. Nothing is left to release here.
        g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_take_string(g_strndup(text.data(), text.size())));
        webkit_web_view_call_async_javascript_function(view, kReceiveBody, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }

    // The delivery callback that on_message gives the bridge. The bridge's fetch threads call it
    // too, so it touches only what `mu` guards and leaves the view to flush.
    void deliver_answer(std::string message) {
        std::lock_guard lock(mu);
        outbox.answer(std::move(message));
        schedule_flush();
    }

    void push_event(std::string_view name, const std::string& payload) {
        std::lock_guard lock(mu);
        outbox.event(name, event_message(name, payload), latest_only(name));
        schedule_flush();
    }

    // Written under `mu`, because schedule_flush reads `ready` on whatever thread queues a
    // message. Switching it on also sends the events that gathered while the page was loading.
    void set_ready(bool on) {
        std::lock_guard lock(mu);
        ready = on;
        schedule_flush();
    }

    // --- signals ---

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Checked for every message, because on_decide_policy also lets about:blank and a start
        // address outside the app's origin load in this view.
        const char* uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
        if (!from_app(uri)) {
            std::string where = uri ? uri : "";
            TSN_WARN(kTarget, "Refused a message from a page outside the app: {}", where);
            if (impl->options.on_refused) impl->options.on_refused(where);
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The relay passes on strings only; any other value is dropped without an answer.
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        // handle_message changes this copy only for a "ready" message, so comparing it afterwards
        // tells whether set_ready has to run.
        bool ready = impl->ready;
        bool ok = impl->bridge->handle_message(
            text, Caller{impl->options.config->window.label, true},
            [impl](std::string message) { impl->deliver_answer(std::move(message)); }, &ready);
        if (!ok) TSN_WARN(kTarget, "Ignored a malformed message from the page");
        g_free(text);
        if (ready != impl->ready) impl->set_ready(ready);
    }

    // Sorts each navigation: the app's pages, about:blank, about:srcdoc and the start address load
    // in the view, a clicked web, mail or phone link goes to the system, and the rest is refused.
    // A request for a new window is not granted even for an app address, since the first branch
    // takes plain navigations only.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // FALSE leaves the decision on a response to WebKit. It has to be sorted out first,
        // because the cast below fits only the two navigation types.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string u = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (from_app(uri) || u == "about:blank" || u == "about:srcdoc" || u == impl->start_url())) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // Only a real link click from an app page may start another program; a redirect or a
        // script that sets the location is refused.
        if (openable(u) && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            from_app(webkit_web_view_get_uri(impl->view))) {
            // Goes through the bridge instead of calling open_url directly, so the permission
            // scopes for addresses apply here as well. Nobody waits for the result, hence the
            // empty answer.
            impl->bridge->handle("plugin:opener|open_url", nlohmann::json{{"url", u}},
                                 Caller{impl->options.config->window.label, true}, [](bool, std::string) {});
        } else {
            TSN_WARN(kTarget, "Refused a navigation away from the app: {}", u);
        }
        return TRUE;
    }

    // The engine updates the tooltip (a `title` text) only when the pointer moves, and late: a
    // click that opens a dialog under a still pointer would leave the text of what was under it on
    // screen, or show it once its delay runs out. A press or a key hides it, and no tooltip shows
    // until the pointer moves on.
    static gboolean on_input_hides_tooltip(GtkWidget* view, GdkEvent* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Only a single button press records its place. After a key or the wheel,
        // on_motion_shows_tooltip goes on measuring from the last press.
        if (event->type == GDK_BUTTON_PRESS) gdk_event_get_root_coords(event, &impl->press_x, &impl->press_y);
        impl->tooltip_held = true;
        // Makes GTK ask for the tooltip again; on_query_tooltip then refuses, which takes down one
        // that is on screen.
        gtk_widget_trigger_tooltip_query(view);
        // FALSE lets the view still receive the click, key or scroll.
        return FALSE;
    }

    static gboolean on_motion_shows_tooltip(GtkWidget*, GdkEventMotion* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Up to 3 pixels on either axis count as a still pointer, since a hand moves a little
        // while clicking: pressed at x 100, the hold stays at 103 and ends at 104.
        if (impl->tooltip_held && (std::abs(event->x_root - impl->press_x) > 3 || std::abs(event->y_root - impl->press_y) > 3))
            impl->tooltip_held = false;
        return FALSE;
    }

    static gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data) {
        if (!static_cast<Impl*>(data)->tooltip_held) return FALSE;  // the engine's own handler answers
        // Stopping the emission keeps the engine's handler from running, and the FALSE that
        // follows then means that there is nothing to show.
        g_signal_stop_emission_by_name(view, "query-tooltip");
        return FALSE;
    }

    // The engine's own menu is a browser's (Back, Forward, Stop, Reload, which would reload the
    // whole interface). In a text field its editing entries stay, over selected text its Copy;
    // elsewhere none shows: the page opens its own menus.
    static bool kept_in_menu(WebKitContextMenuAction action, bool editable, bool selection) {
        // Whatever is not listed falls to the default and goes, inside text fields too. Over
        // selected text outside a field only Copy passes.
        switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: return editable || selection;
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return editable;
        default: return false;
        }
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
        const bool editable = webkit_hit_test_result_context_is_editable(hit);
        const bool selection = webkit_hit_test_result_context_is_selection(hit);
        // The walk uses a copy of the list, because removing an entry changes the menu's own list.
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        bool after_kept = false;  // a separator stays only between kept entries
        WebKitContextMenuItem* separator = nullptr;
        for (GList* l = items; l; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            if (webkit_context_menu_item_is_separator(item)) {
                // A separator after a kept entry is held back until another kept entry confirms
                // it. In Back, separator, Cut, separator, separator, Reload the first separator
                // goes because nothing kept precedes it, the second is held, the third goes as a
                // double, and the second goes after the loop because nothing kept followed. Only
                // Cut is left.
                if (after_kept && !separator) separator = item;
                else webkit_context_menu_remove(menu, item);
                continue;
            }
            if (kept_in_menu(webkit_context_menu_item_get_stock_action(item), editable, selection)) {
                after_kept = true;
                separator = nullptr;
            } else {
                webkit_context_menu_remove(menu, item);
            }
        }
        if (separator) webkit_context_menu_remove(menu, separator);
        g_list_free(items);
        return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document has to say again that it listens.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->set_ready(false);
    }

    // The web process went (crashed, killed, out of memory): the back end goes on, the page comes back.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                                : "was ended";
        // Events wait from here on until the reloaded page says that it listens.
        impl->set_ready(false);
        if (impl->close_pending) {
            // Nothing is left to save: the close the user asked for goes on.
            if (impl->window) gtk_widget_destroy(impl->window);
            return;
        }
        const gint64 now = g_get_monotonic_time();
        // Measured from one death to the next. The first death, or one that comes 30 s or more
        // after the last, starts again at 0.
        impl->quick_deaths = impl->last_death_us && now - impl->last_death_us < kStableAfterUs ? impl->quick_deaths + 1 : 0;
        impl->last_death_us = now;
        // For 0 to 6 quick deaths the delay is 0, 1, 2, 4, 8, 16 and 30 s. The exponent stops at
        // 5, so the shift yields at most 32 before the cap cuts it to 30.
        const guint delay = impl->quick_deaths == 0 ? 0 : std::min(kMaxReloadDelaySeconds, 1u << std::min(impl->quick_deaths - 1, 5));
        TSN_ERROR(kTarget, "The page's web process {}; loading the page again in {} s", why, delay);
        // At most one reload waits: a further death replaces the timer of the one before.
        if (impl->reload_timer) g_source_remove(impl->reload_timer);
        impl->reload_timer = g_timeout_add_seconds(delay, [](gpointer d) -> gboolean {
            auto* i = static_cast<Impl*>(d);
            // Cleared because GLib drops the source on return; on_destroy or the destructor would
            // otherwise try to remove an id that is no longer valid.
            i->reload_timer = 0;
            if (i->view) webkit_web_view_load_uri(i->view, i->start_url().c_str());
            return G_SOURCE_REMOVE;
        }, impl);
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const AppConfig& config = *impl->options.config;
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, config.product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // When the session asks for a web view it is handed the existing one, so no second window
        // appears. The view has to be created as controlled by automation for this, which run does
        // from the same option.
        g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
            return static_cast<Impl*>(d)->view;
        }), impl);
        TSN_WARN(kTarget, "The window is driven by an automation session");
    }

    // The bytes of a held call (bridge.hpp), as the body of a POST to /__upload/<ticket>: taken only
    // from the window's own view while it shows the app's page, and only for a ticket the bridge
    // handed out for a call it checked.
    void take_upload(WebKitURISchemeRequest* request, std::string_view ticket) {
        const auto refuse = [&](int status, const std::string& why) {
            finish(request, SchemeResponse{status, "text/plain", why, {}});
        };
        if (webkit_uri_scheme_request_get_web_view(request) != view || !from_app(webkit_web_view_get_uri(view))) {
            TSN_WARN(kTarget, "Refused bytes from outside the app's page");
            return refuse(403, "Refused");
        }
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        if (!method || std::string_view(method) != "POST") return refuse(405, "Only POST carries bytes");
        std::vector<std::uint8_t> bytes;
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            std::array<std::uint8_t, 1 << 16> chunk;
            gssize n = 0;
            // Reads in pieces of 64 KiB and stops once the limit is passed, so at most one piece
            // more than 32 MiB is held. The size test after the loop tells that case from a normal
            // end of the body.
            while ((n = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr)) > 0 &&
                   bytes.size() <= kMaxCallBytes)
                bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
            g_object_unref(body);
            if (n < 0) return refuse(400, "The bytes could not be read");
        }
        if (bytes.size() > kMaxCallBytes) return refuse(413, "Too many bytes");
        // The held call is handled within this request, so its answer may already be queued when
        // the 204 goes out. The 204 says only that the bytes were accepted; the result of the call
        // travels like that of other calls.
        if (auto why = bridge->take_upload(ticket, std::move(bytes))) return refuse(400, *why);
        finish(request, SchemeResponse{204, "text/plain", "", {}});
    }

    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        std::string origin = std::string(kAppOrigin);
        // Tested before the packed files, because upload addresses lie under the same origin. All
        // that follows the prefix is taken as the ticket.
        if (const std::string upload = origin + "/__upload/"; uri.starts_with(upload)) {
            impl->take_upload(request, std::string_view(uri).substr(upload.size()));
            return;
        }
        if (!uri.starts_with(origin + "/")) {
            finish(request, SchemeResponse{404, "text/plain", "Not found", {}});
            return;
        }
        finish(request, serve_packed(*impl->options.assets, uri.substr(origin.size()), impl->options.config->policy));
    }

    static void on_file_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        const std::string prefix = std::string(kFileScheme) + "://localhost/";
        // An address outside the prefix ends up as an empty path, and so does one that cannot be
        // decoded below; open_local_file then decides on the answer as for any other path.
        std::string encoded = uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string();
        // The query is cut off before decoding, so a question mark that belongs to a file name and
        // arrives as %3F stays part of the path.
        encoded = encoded.substr(0, encoded.find_first_of("?#"));
        auto path = percent_decode(encoded).value_or(std::string());
        std::string range;
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
            if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
        // Resolving the path and opening the file may wait on the disk: a worker does it, and the
        // answer is finished here on the main context, its bytes read as WebKit takes them.
        auto* job = new FileJob{impl->options.files, std::move(path), std::move(range), {}};
        // The request gets a reference of its own for the time the worker needs, released once the
        // answer is finished.
        GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* result, gpointer req) {
            auto* request = static_cast<WebKitURISchemeRequest*>(req);
            auto* done = static_cast<FileJob*>(g_task_get_task_data(G_TASK(result)));
            finish(request, done->answer);
            g_object_unref(request);
        }, g_object_ref(request));
        // From here the task owns the job and deletes it when the task itself goes.
        g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<FileJob*>(p); });
        // The worker uses nothing but the job; WebKit objects and the host are left to the main
        // thread.
        g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
            auto* j = static_cast<FileJob*>(data);
            j->answer = open_local_file(j->scope, j->path, j->range);
            g_task_return_boolean(t, TRUE);
        });
        // Drops only the creator's reference; the running task keeps itself alive until its
        // callback is done.
        g_object_unref(task);
    }

    // TRUE keeps the window open, FALSE lets GTK destroy it. A page that listens is asked once,
    // and the window then goes by the page's own destroy call, by the fallback timer or when the
    // web process dies.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        bool page_ready;
        {
            std::lock_guard lock(impl->mu);
            page_ready = impl->ready;
        }
        if (!page_ready) return FALSE;  // nothing listens: close at once
        if (impl->close_pending) return TRUE;
        impl->close_pending = true;
        impl->push_event("window-close-requested", "null");
        // The page destroys the window once its saves are done; should it never do so, close anyway.
        impl->close_timer = g_timeout_add_seconds(kCloseFallbackSeconds, [](gpointer d) -> gboolean {
            auto* i = static_cast<Impl*>(d);
            i->close_timer = 0;
            if (i->window) {
                TSN_WARN(kTarget, "The page did not close the window in time; closing it");
                gtk_widget_destroy(i->window);
            }
            return G_SOURCE_REMOVE;
        }, impl);
        return TRUE;
    }

    // Runs however the window goes. The two pointers are cleared because flushes, timers and
    // posted tasks that come later test them before they touch a widget.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->window = nullptr;
        impl->view = nullptr;
        if (impl->close_timer) g_source_remove(impl->close_timer);
        impl->close_timer = 0;
        if (impl->reload_timer) g_source_remove(impl->reload_timer);
        impl->reload_timer = 0;
        // When run destroys the window after a failed setup, no main loop is running yet, and
        // there is none to quit.
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer self) {
        // The data of a drag can come while it hovers or only after the drop. The first data sends
        // the enter event; if the drop has already happened, it follows at once, so the page sees
        // enter before drop in both cases.
        auto* impl = static_cast<Impl*>(self);
        std::vector<std::string> paths;
        gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
        if (target && std::string_view(target) == "text/uri-list") {
            gint length = 0;
            const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
            if (bytes && length > 0)
                paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), length));
        }
        g_free(target);
        // A drag of something other than files, such as text, leaves the list empty but still
        // counts as entered.
        impl->drag_paths = std::move(paths);
        if (!impl->drag_entered) {
            impl->drag_entered = true;
            impl->push_event("window-drag-enter", json_text(nlohmann::json{{"paths", impl->drag_paths}}));
        }
        if (impl->drop_pending) {
            impl->drop_pending = false;
            impl->push_drop();
        }
    }

    // Clearing the flag also keeps the delayed check in on_drag_leave from sending a leave after
    // the drop.
    void push_drop() {
        drag_entered = false;
        push_event("window-drag-drop", json_text(nlohmann::json{{"paths", drag_paths}}));
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->drag_entered) {
            // No data yet: the web view asks for it, and the drop goes out when it comes.
            impl->drop_pending = true;
            return FALSE;
        }
        // The view asked for the data while the drag moved over it and asks no more: the drop
        // goes out now. Files are the app's; the page's own drags (text) the view drops itself.
        const bool files = !impl->drag_paths.empty();
        impl->push_drop();
        if (!files) return FALSE;
        // Reports success to the source without asking it to delete anything, so the dragged files
        // stay where they are. The TRUE below keeps the view from handling the same drop a second
        // time.
        gtk_drag_finish(context, TRUE, FALSE, time);
        return TRUE;
    }

    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
        // GTK sends a leave right before a drop: decide once the drop had its chance.
        g_idle_add([](gpointer d) -> gboolean {
            auto* impl = static_cast<Impl*>(d);
            // After a drop either drag_entered is already false or drop_pending is set, so a leave
            // goes out only when the drag really moved away.
            if (!impl->drop_pending && impl->drag_entered) {
                impl->drag_entered = false;
                impl->push_event("window-drag-leave", "null");
            }
            return G_SOURCE_REMOVE;
        }, self);
    }

    static void on_menu_item(GtkMenuItem* item, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tsn-id"));
        if (id && impl->hooks.menu_event) impl->hooks.menu_event(id);
    }

    // Rebuilds the whole bar from `menu`. Before run has made the box it does nothing: set_menu
    // then only stores the menu, and run calls this again. An empty menu leaves no bar at all.
    void build_menu() {
        if (!box) return;
        if (menubar) gtk_widget_destroy(menubar);
        menubar = nullptr;
        if (menu.empty()) return;
        menubar = gtk_menu_bar_new();
        for (const auto& sub : menu) {
            GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
            GtkWidget* items = gtk_menu_new();
            for (const auto& item : sub.items) {
                GtkWidget* w = nullptr;
                using K = MenuItem::Kind;
                // Editing entries act on the view directly and do not go through the menu_event
                // hook. The command name is attached as a plain pointer with no free function,
                // which works because WebKit's command constants are string literals.
                auto editing = [this](const char* label, const char* signal) {
                    GtkWidget* m = gtk_menu_item_new_with_mnemonic(label);
                    g_object_set_data(G_OBJECT(m), "tsn-signal", const_cast<char*>(signal));
                    g_signal_connect(m, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                                         auto* impl = static_cast<Impl*>(d);
                                         auto* sig = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tsn-signal"));
                                         if (impl->view) webkit_web_view_execute_editing_command(impl->view, sig);
                                     }),
                                     this);
                    return m;
                };
                switch (item.kind) {
                case K::Item:
                    w = gtk_menu_item_new_with_label(item.text.c_str());
                    // The widget gets its own copy of the id and frees it when it is destroyed, so
                    // it does not depend on the stored menu, which set_menu replaces before the
                    // old bar goes.
                    g_object_set_data_full(G_OBJECT(w), "tsn-id", g_strdup(item.id.c_str()), g_free);
                    g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), this);
                    break;
                case K::Separator: w = gtk_separator_menu_item_new(); break;
                case K::Undo: w = editing("_Undo", WEBKIT_EDITING_COMMAND_UNDO); break;
                case K::Redo: w = editing("_Redo", WEBKIT_EDITING_COMMAND_REDO); break;
                case K::Cut: w = editing("Cu_t", WEBKIT_EDITING_COMMAND_CUT); break;
                case K::Copy: w = editing("_Copy", WEBKIT_EDITING_COMMAND_COPY); break;
                case K::Paste: w = editing("_Paste", WEBKIT_EDITING_COMMAND_PASTE); break;
                case K::SelectAll: w = editing("Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(items), w);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
            gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
        }
        // The bar is packed from the start and the view from the end, so the bar comes out on top
        // also when it is rebuilt after the view is in place.
        gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(box), menubar, 0);
        gtk_widget_show_all(menubar);
    }
};

// Only stores the options; no GTK call happens before run.
GtkHost::GtkHost(GtkHostOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->options = std::move(options);
}

GtkHost::~GtkHost() = default;

// Blocks on the calling thread, which becomes the GTK main thread, until the window is gone. Gives
// an error text when the display cannot be opened or the setup hook fails, and nothing after a
// normal end. `bridge` is kept as a plain pointer and must outlive the call.
std::optional<std::string> GtkHost::run(Bridge& bridge, const Hooks& hooks) {
    Impl& d = *impl_;
    d.bridge = &bridge;
    d.hooks = hooks;
    const AppConfig& config = *d.options.config;
    // The window's app id (Wayland) and WM_CLASS (X11) name the desktop entry, which gives the
    // desktop its icon and groups its windows: both are the identifier, the entry's file name.
    if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::string("the display could not be opened");
    if (!config.identifier.empty()) gdk_set_program_class(config.identifier.c_str());
    // Dialogs without a title of their own are named after the product, not the executable.
    g_set_application_name(config.product_name.c_str());

    WebKitWebsiteDataManager* data = nullptr;
    // Without a folder, cookies and page storage live in memory only and are lost when the context
    // goes.
    if (d.options.website_data.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string base = d.options.website_data.string();
        std::string cache = (d.options.website_data / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Both schemes have to be known to the context before the first load, as the start page itself
    // normally comes through the first of them.
    webkit_web_context_register_uri_scheme(context, kAppScheme, &Impl::on_app_scheme, &d, nullptr);
    webkit_web_context_register_uri_scheme(context, kFileScheme, &Impl::on_file_scheme, &d, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kAppScheme, kFileScheme}) {
        // Marked secure so the engine gives the pages the features it keeps for secure origins and
        // does not see local files in them as mixed content. CORS then allows requests between the
        // two schemes, together with the header that finish adds.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can come in with nobody to receive
    // it.
    g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&Impl::on_message), &d);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kMessageHandler, kBridgeWorld);
    // Limits the injected scripts to the app's own origin: a page from anywhere else gets neither
    // the relay nor the handle.
    const std::string allow = std::string(kAppOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                               allow_list, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    // The order matters: the opener script takes window.webkit as soon as it runs, and the boot
    // script has to have defined it by then. No world is named, so both run in the page's own
    // world, unlike the relay.
    for (const char* source : {kBootScript, kOpenerScript}) {
        WebKitUserScript* script =
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                   allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // These run when the document has been parsed, so they find its elements and come after the
    // scripts above.
    for (const std::string& source : d.options.page_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    if (d.options.automation) {
        // Tests drive the window through the engine's WebDriver; the session gets this one view.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), &d);
    }
    d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                          "is-controlled-by-automation", d.options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so this one can go. The context's
    // is kept until the end of run.
    g_object_unref(content);
    // Painted by the CPU, without the compositor. Where GL is Mesa's software renderer (no GPU, a
    // virtual machine) the compositor redraws the whole window through it for every frame that
    // changes anything, so a level meter cost several cores; painted directly only the changed
    // area is redrawn, and the screens look the same.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(d.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(d.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &d);
    g_signal_connect(d.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &d);
    g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), &d);
    g_signal_connect(d.view, "context-menu", G_CALLBACK(&Impl::on_context_menu), &d);
    for (const char* signal : {"button-press-event", "key-press-event", "scroll-event"})
        g_signal_connect(d.view, signal, G_CALLBACK(&Impl::on_input_hides_tooltip), &d);
    g_signal_connect(d.view, "motion-notify-event", G_CALLBACK(&Impl::on_motion_shows_tooltip), &d);
    g_signal_connect(d.view, "query-tooltip", G_CALLBACK(&Impl::on_query_tooltip), &d);
    // Without these handlers the page gets no window-drag events, and drops are left to the view.
    if (config.window.file_drop) {
        g_signal_connect(d.view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), &d);
        g_signal_connect(d.view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), &d);
        g_signal_connect(d.view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), &d);
    }

    d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(d.window);
    gtk_window_set_title(win, config.window.title.c_str());
    gtk_window_set_default_size(win, config.window.width, config.window.height);
    gtk_window_set_resizable(win, config.window.resizable);
    gtk_window_set_decorated(win, config.window.decorations);
    if (config.window.min_width > 0 || config.window.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.window.min_width;
        hints.min_height = config.window.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!d.options.icon_png.empty()) {
        // Named type: sniffing would need the shared MIME database.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        // A picture that cannot be decoded is passed over and the window just gets no icon from
        // here. The loader has to be closed before its picture is complete.
        if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(d.options.icon_png.data()),
                                    d.options.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr))
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, icon);
        if (loader) g_object_unref(loader);
    }
    // The first signal is the user's wish to close and can be held back, the second reports that
    // the window is going and cannot.
    g_signal_connect(d.window, "delete-event", G_CALLBACK(&Impl::on_delete), &d);
    g_signal_connect(d.window, "destroy", G_CALLBACK(&Impl::on_destroy), &d);
    d.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(d.window), d.box);
    gtk_box_pack_end(GTK_BOX(d.box), GTK_WIDGET(d.view), TRUE, TRUE, 0);
    d.build_menu();

    d.running = true;
    // Setup runs when the widgets exist but nothing is loaded yet, so whatever it prepares is
    // there before the page's first call. If it fails, the window is destroyed without having been
    // shown.
    if (hooks.setup) {
        if (auto error = hooks.setup()) {
            d.running = false;
            gtk_widget_destroy(d.window);
            g_object_unref(context);
            return error;
        }
    }
    webkit_web_view_load_uri(d.view, d.start_url().c_str());
    gtk_widget_show_all(d.window);
    gtk_widget_grab_focus(GTK_WIDGET(d.view));
    gtk_main();
    d.running = false;
    // After a close on_destroy has already cleared the pointer; this covers a main loop that ended
    // while the window was still there.
    if (d.window) gtk_widget_destroy(d.window);
    g_object_unref(context);
    return std::nullopt;
}

// Runs `task` later on the main loop and may be called from any thread. The flag is shared with
// the task, so it can still be read after the host is gone, and the task is then skipped.
void GtkHost::post(std::function<void()> task) {
    auto* heap = new std::function<void()>([alive = impl_->alive, task = std::move(task)] {
        if (alive->load()) task();
    });
    // The last argument frees the heap copy when the source goes, whether or not it ran. At
    // default priority tasks run in the order posted and are not held back by redrawing, which has
    // a lower one.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Destroying the window ends the main loop through on_destroy. Unlike a click on the close button
// it raises no delete-event, so the page is not asked. If the window has gone while run is still
// active, the loop is ended directly.
void GtkHost::quit() {
    post([this] {
        if (impl_->window) gtk_widget_destroy(impl_->window);
        else if (impl_->running) gtk_main_quit();
    });
}

// Works on the widgets at once, without post, so it belongs on the main thread. Before run it only
// stores the menu.
void GtkHost::set_menu(const Menu& menu) {
    impl_->menu = menu;
    impl_->build_menu();
}

// "*.mp3" that also matches "A.MP3": GTK 3's patterns are case-sensitive.
static std::string extension_pattern(const std::string& extension) {
    // Each letter becomes a pair of both cases: "mp3" gives "*.[mM][pP]3".
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Inside brackets a pattern character stands for itself, so "a*" becomes "*.[aA][*]"
            // and the asterisk matches only an asterisk.
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

// Returns as soon as the dialog is shown; `done` is called later from the main loop. A cancelled
// dialog gives null, a single choice one path, and `multiple` a list even when only one file was
// chosen.
void GtkHost::open_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) {
    bool directory = options.value("directory", false);
    bool multiple = options.value("multiple", false);
    std::string title = options.value("title", std::string());
    if (title.empty()) title = impl_->options.config->product_name;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(impl_->window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (auto p = options.find("defaultPath"); p != options.end() && p->is_string())
        gtk_file_chooser_set_current_folder(chooser, p->get<std::string>().c_str());
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
            for (const auto& ext : f.value("extensions", nlohmann::json::array()))
                if (ext.is_string()) {
                    std::string e = ext.get<std::string>();
                    // A lone "*" means every file. Through extension_pattern it would become
                    // "*.[*]" and match only names that end in ".*".
                    gtk_file_filter_add_pattern(filter, e == "*" ? "*" : extension_pattern(e).c_str());
                }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // What the response handler needs after this function has returned. It lives on the heap and
    // is deleted by the connection's destroy function.
    struct Pending {
        std::function<void(nlohmann::json)> done;
        bool multiple;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            nlohmann::json result = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                nlohmann::json list = nlohmann::json::array();
                for (GSList* f = files; f; f = f->next) {
                    // The JSON value copies the text, so GTK's string can be freed right after.
                    list.push_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
                if (p->multiple) result = list;
                else if (!list.empty()) result = list[0];
            }
            // Called before the dialog is released, because the release ends the signal connection
            // and deletes `p` with it.
            p->done(result);
            // A native dialog sits in no container, so the reference from its creation is ours to
            // drop; without this every dialog would stay in memory.
            g_object_unref(dlg);
        }),
        new Pending{std::move(done), multiple}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkHost::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
    // The program that owns the clipboard may answer after this function has returned, so the
    // callback moves to the heap. GTK calls the receiver once, also when there is no text, and the
    // receiver then frees it.
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            (*cb)(text ? std::optional<std::string>(text) : std::nullopt);
            delete cb;
        },
        pending);
}

// True means that a handler was launched, not that the address could be loaded. `error` may be
// null and is written only on failure.
bool GtkHost::open_url(const std::string& url, std::string* error) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return true;
    if (error) *error = err ? err->message : "The address could not be opened";
    if (err) g_error_free(err);
    return false;
}

// Posted, so when the page asks for it the answer to that call is still queued before the window
// goes. No delete-event is raised, and the close question is not asked again.
void GtkHost::destroy_window() {
    post([this] {
        if (impl_->window) gtk_widget_destroy(impl_->window);
    });
}

// Starts the new instance first and quits only when that worked; on failure the current window
// stays open.
void GtkHost::restart() {
    std::vector<std::string> args = impl_->options.argv;
    if (args.empty()) args.push_back("/proc/self/exe");
    char exe[4096];
    // readlink writes no terminating zero, so the length comes from its result. The full path
    // replaces args[0], which may be a bare command name, and g_spawn_async does not search PATH
    // with the default flags.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) args[0] = std::string(exe, static_cast<std::size_t>(n));
    // The pointers lead into the strings of `args`, so that vector must not change before the
    // spawn. The list has to end with a null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
        TSN_ERROR(kTarget, "Relaunch failed: {}", err ? err->message : "");
        if (err) g_error_free(err);
        return;
    }
    quit();
}

void GtkHost::exit(int) { quit(); }

std::string GtkHost::window_title() {
    const char* t = impl_->window ? gtk_window_get_title(GTK_WINDOW(impl_->window)) : nullptr;
    return t ? t : "";
}

std::pair<int, int> GtkHost::window_inner_size() {
    // Measures the view and not the window, so the menu bar is not counted. The size is in GTK's
    // logical pixels: on a screen scaled by 2, a width of 1024 covers 2048 device pixels. Without
    // a window it is 0 by 0.
    if (!impl_->view) return {0, 0};
    return {gtk_widget_get_allocated_width(GTK_WIDGET(impl_->view)),
            gtk_widget_get_allocated_height(GTK_WIDGET(impl_->view))};
}

// Needs no post: push_event only queues under `mu`, and the flush that touches the view runs on
// the main loop.
void GtkHost::emit(std::string_view event, std::string payload) { impl_->push_event(event, payload); }

}  // namespace tsn::desktop
