// Global shortcuts through the desktop portal's GlobalShortcuts interface, on a bus connection
// of our own served by one thread with its own main context.
//
// The portal binds a whole set per session and answers later: changes are gathered for a moment,
// then the old session is closed and a new one, under the installation's token, is offered the
// full set. Some desktops take the set when the session is created and only then (KDE), others
// in a bind that follows (as the interface describes): the bind goes out only where the session
// did not already hold them. What the desktop granted (its trigger) or refused reaches the
// listener; Activated and Deactivated call the handlers. Every body from the bus is checked for
// its type before it is read, and every request ends by its deadline. The desktop's shortcut
// daemon is asked on a thread of its own, each question within one deadline for all its calls,
// so that a daemon that answers late never holds up a trigger.
#include "platform/shortcuts/shortcut.hpp"

#include "infrastructure/log/log.hpp"

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tsn::platform::shortcuts {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::shortcut_commands";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr const char* kAccelName = "org.kde.kglobalaccel";
// The name of the installed desktop file, by which a desktop's portal tells apps apart (GNOME's
// keeps no shortcuts for an app it cannot name).
constexpr const char* kAppId = "com.tessarindo.app";
// The Register call in connect_bus blocks its caller, and a PortalFacility is connected in its
// constructor, so this also bounds how long that call can hold up whoever makes one.
constexpr int kRegisterMs = 5000;
constexpr guint kGatherMs = 150;
// It limits the D-Bus reply to a method call. For request() that reply carries just the request's
// handle; the answer itself comes as a Response signal and is limited by answer_deadline in the
// settings.
constexpr int kCallTimeoutMs = 25000;  // the desktop may ask the user
constexpr guint kProbeMs = 10000;      // a shortcut session opened to see whether the desktop can
// One question to the shortcut daemon, all its calls together.
constexpr std::chrono::milliseconds kAccelBudget{3000};
// It must stay apart from the portal's own codes, where 0 is success and 1 a dismissal by the
// user: finish_round tells the outcomes apart by this number alone.
constexpr guint32 kNoAnswer = 0xffffffffu;  // our own response code: the deadline passed
constexpr const char* kNoKey = "the desktop holds no key for it (another shortcut may have it)";

// Takes ownership: the message is copied before the error is freed, so the caller's pointer must
// not be used afterwards. Null is accepted and gives a general text.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Null counts as a mismatch, so the result of a lookup can be passed straight in. Code that
// unpacks a body with g_variant_get relies on this check, since a format string that does not
// match the value's type is a programming error in GLib.
bool has_type(GVariant* v, const char* type) { return v && g_variant_is_of_type(v, G_VARIANT_TYPE(type)); }

void ignore_malformed(const char* what, GVariant* body) {
    TSN_WARN(kTarget, "[Shortcuts] Ignored a {} from the desktop portal of type {}", what,
             body ? g_variant_get_type_string(body) : "(none)");
}

// Opens a private connection, not GLib's shared one, so that its owner may close it without
// cutting off other users of the bus. The caller owns the returned reference; on failure the
// result is null and `why` holds the reason. An empty address means the session bus.
GDBusConnection* connect_bus(const std::string& address, std::string& why) {
    GError* error = nullptr;
    std::string where = address;
    if (where.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!found) {
            why = "no session bus: " + take_error(error);
            return nullptr;
        }
        where = found;
        g_free(found);
    }
    // The message-bus flag makes GLib say Hello to the bus while connecting, which gives the
    // connection its unique name. The paths of the portal's request objects are later built from
    // that name.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        why = "cannot reach the session bus: " + take_error(error);
        return nullptr;
    }
    // Before any other call to the portal: afterwards it has named this connection already. A
    // portal older than the registry, or one that finds no desktop file of that name, goes on
    // without the name.
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.host.portal.Registry",
                                                  "Register", g_variant_new("(sa{sv})", kAppId, nullptr), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kRegisterMs, nullptr, &error);
    // Either outcome lets the connection through; a refusal is merely logged. take_error also
    // frees the error, so nothing is left to release on that branch.
    if (reply)
        g_variant_unref(reply);
    else
        TSN_DEBUG(kTarget, "[Shortcuts] The desktop portal did not take the app's name {}: {}", kAppId,
                  take_error(error));
    return bus;
}

// Where a question to the shortcut daemon must end, and how to end it sooner.
struct Budget {
    // A point in time and not a length, so that several calls can share it. If the list of
    // components takes 2.2 s of a 3 s budget, the next call gets the 800 ms that are left.
    std::chrono::steady_clock::time_point deadline;
    // Borrowed: the AccelAsker that hands out the budget owns it and keeps it until its thread has
    // ended.
    GCancellable* cancel;
};

// A synchronous call's reply of the given type by the budget's deadline, or null (a reply of
// another type included).
GVariant* call_sync(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
                    GVariant* args, const char* reply_type, const Budget& budget) {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(budget.deadline - steady_clock::now()).count();
    if (left <= 0) {
        // Freshly built arguments carry a floating reference that the D-Bus call would have taken
        // over. As no call is made here, the reference is sunk and dropped, or the arguments would
        // leak.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    // Without auto-start, a question never launches the daemon on a desktop that does not run it;
    // the call just fails. No error is collected, because callers treat a timeout, a cancelled
    // call and a wrong reply type alike, as null.
    return g_dbus_connection_call_sync(bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left), budget.cancel, nullptr);
}

// Property `key` (a string) of each shortcut id of an a(sa{sv}) list; ids without it count as ""
// where `keep_missing`, else are left out.
std::map<std::string, std::string> strings_of(GVariant* list, const char* key, bool keep_missing) {
    std::map<std::string, std::string> out;
    // Null or a list of another type gives an empty map, so callers pass on what they looked up
    // without testing it first.
    if (!has_type(list, "a(sa{sv})")) return out;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // The id is borrowed from the list and is copied when it becomes a map key. The properties
    // come as a new reference on each step, which the loop has to release itself.
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        const gchar* value = nullptr;
        // The lookup also fails where the property is present but not a string, so such a value
        // counts as missing.
        if (g_variant_lookup(props, key, "&s", &value)) out[id] = value;
        else if (keep_missing) out[id] = "";
        g_variant_unref(props);
    }
    return out;
}

// The trigger the desktop reports for each shortcut id of an a(sa{sv}) list.
std::map<std::string, std::string> triggers_of(GVariant* list) { return strings_of(list, "trigger_description", true); }

// The description of each shortcut id of an a(sa{sv}) list.
std::map<std::string, std::string> descriptions_of(GVariant* list) { return strings_of(list, "description", false); }

// An action of ours in KDE's shortcut daemon (kglobalaccel).
struct AccelAction {
    std::string component, component_friendly, action, action_friendly;
    // Kept apart from `key` because an action may be known to the daemon and still hold no key.
    // That difference is what makes settle_with refuse a shortcut the portal reported as bound.
    bool has_key = false;
    int key = 0;  // the first it holds
};

using Actions = std::optional<std::vector<AccelAction>>;

// Whether a component or path `name` ends with `token`, after one of `separators` or alone.
bool names_token(const std::string& name, const std::string& token, const char* separators) {
    // With separators "/_", the name "app_abc" matches the token "abc": the last three characters
    // are equal and the one before them is "_". "xabc" does not match, as "x" is no separator,
    // while "abc" alone does. An empty token matches nothing, or else it would fit the end of any
    // name.
    if (token.empty() || name.size() < token.size() ||
        name.compare(name.size() - token.size(), token.size(), token) != 0)
        return false;
    return name.size() == token.size() ||
           std::string(separators).find(name[name.size() - token.size() - 1]) != std::string::npos;
}

// The actions of the daemon's component at `path`, or nothing where it did not answer in time
// and in form.
Actions component_actions(GDBusConnection* bus, const char* path, const Budget& budget) {
    GVariant* infos = call_sync(bus, kAccelName, path, "org.kde.kglobalaccel.Component", "allShortcutInfos", nullptr,
                                "(a(ssssssaiai))", budget);
    if (!infos) return std::nullopt;
    std::vector<AccelAction> out;
    GVariantIter* list = nullptr;
    // call_sync has already made sure the reply has this type, so it can be unpacked without
    // another check.
    g_variant_get(infos, "(a(ssssssaiai))", &list);
    const gchar *action = nullptr, *action_friendly = nullptr, *component = nullptr, *component_friendly = nullptr;
    GVariantIter* keys = nullptr;
    // Nulls skip the fields that are not needed. The strings are borrowed from the reply and are
    // copied into the AccelAction before the reply is released; the iterator over the keys is a
    // new one on each step and is freed in the loop.
    while (g_variant_iter_next(list, "(&s&s&s&s&s&saiai)", &action, &action_friendly, &component,
                               &component_friendly, nullptr, nullptr, &keys, nullptr)) {
        AccelAction a{component, component_friendly, action, action_friendly, false, 0};
        gint32 key = 0;
        // A zero stands for an empty slot and is passed over. From the keys 0, 0x04000041,
        // 0x04000042 the action keeps 0x04000041; from a list of zeros alone it keeps has_key
        // false.
        while (g_variant_iter_next(keys, "i", &key))
            if (key != 0 && !a.has_key) {
                a.has_key = true;
                a.key = key;
            }
        g_variant_iter_free(keys);
        out.push_back(std::move(a));
    }
    g_variant_iter_free(list);
    g_variant_unref(infos);
    return out;
}

// The actions of the component that the daemon made for the session token `token`; nothing
// where no such daemon runs, or where it did not answer all in time and in form.
Actions accel_actions(GDBusConnection* bus, const std::string& token, const Budget& budget) {
    if (token.empty()) return std::nullopt;
    std::vector<AccelAction> out;
    GVariant* components = call_sync(bus, kAccelName, "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents",
                                     nullptr, "(ao)", budget);
    if (!components) return std::nullopt;
    GVariantIter* paths = nullptr;
    const gchar* path = nullptr;
    // One component that fails spoils the whole answer. A partial list would look as if the
    // missing actions held no key, and settle_with would then refuse shortcuts that work. The loop
    // stops through this flag and not by a return, so that the iterator and the reply are still
    // freed.
    bool whole = true;
    g_variant_get(components, "(ao)", &paths);
    while (whole && g_variant_iter_next(paths, "&o", &path)) {
        // The component is named from the app id (empty outside a sandbox) and the token.
        if (!names_token(path, token, "/_")) continue;
        auto actions = component_actions(bus, path, budget);
        if (!actions) {
            whole = false;
            continue;
        }
        // The path was only a first filter, which saves calls to foreign components. Object paths
        // allow just letters, digits and underscores between slashes, so the component's real name
        // is checked again here with the wider set of separators it may contain.
        for (auto& a : *actions)
            if (names_token(a.component, token, "-_. ")) out.push_back(std::move(a));
    }
    g_variant_iter_free(paths);
    g_variant_unref(components);
    if (!whole) return std::nullopt;
    return out;
}

// The daemon keeps an action's key after its session ends, and a new session cannot move it:
// before one is offered, the actions of ours that another pad's shortcut is now meant for, or
// whose pad now has another shortcut, are removed. What the user chose on the desktop for the
// others stays. An action's name is its shortcut's description, which names the shortcut.
void release_moved_actions(GDBusConnection* bus, const std::string& token,
                           const std::map<std::string, std::string>& descriptions, const Budget& budget) {
    auto actions = accel_actions(bus, token, budget);
    if (!actions) return;
    std::set<std::string> wanted;
    // These are the descriptions offered now, whatever their id. They catch an action whose id is
    // no longer offered but whose shortcut has moved to another one.
    for (const auto& [id, description] : descriptions) wanted.insert(description);
    for (const auto& a : *actions) {
        auto it = descriptions.find(a.action);
        // Say p1 is now described as "Play A" and p2 as "Play B". A kept action p1 named "Play B"
        // is moved, as its description differs. A kept action p9 named "Play A" is moved, as p9 is
        // gone but its shortcut is wanted. A kept p9 named "Stop" clashes with nothing and stays.
        const bool moved = it == descriptions.end() ? wanted.count(a.action_friendly) > 0
                                                    : it->second != a.action_friendly;
        if (!moved) continue;
        const gchar* id[] = {a.component.c_str(), a.action.c_str(), a.component_friendly.c_str(),
                             a.action_friendly.c_str()};
        // A failed removal is not reported and does not stop the others. Once the shared deadline
        // has passed, the remaining calls return at once without being sent.
        if (GVariant* reply = call_sync(bus, kAccelName, "/kglobalaccel", "org.kde.KGlobalAccel", "unRegister",
                                        g_variant_new("(@as)", g_variant_new_strv(id, 4)), "()", budget))
            g_variant_unref(reply);
    }
}

// Asks the shortcut daemon on a thread of its own, one question after another, and hands each
// answer to `then` on the facility's main context. A question still open at the end is cancelled.
class AccelAsker {
public:
    using Work = std::function<Actions(const Budget&)>;
    using Then = std::function<void(Actions)>;

    // The asker holds its own reference to the context, because its thread attaches answers there
    // for as long as it runs. The thread starts last in the list, when the members it uses are
    // ready.
    explicit AccelAsker(GMainContext* context)
        : context_(g_main_context_ref(context)), cancel_(g_cancellable_new()), thread_([this] { loop(); }) {}

    // The flag is set under the mutex so that a thread about to wait cannot miss it, and the
    // cancel cuts short a call in progress. Only after the join are the cancellable and the
    // context released, as the thread uses both.
    ~AccelAsker() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        g_cancellable_cancel(cancel_);
        thread_.join();
        g_object_unref(cancel_);
        g_main_context_unref(context_);
    }

    // Returns at once. The work runs on the asker's thread and must not touch state that belongs
    // to the facility thread; `then` runs on the main context, where that state may be used.
    void ask(Work work, Then then) {
        {
            std::lock_guard lock(mu_);
            questions_.push_back({std::move(work), std::move(then)});
        }
        wake_.notify_one();
    }

private:
    struct Question {
        Work work;
        Then then;
    };

    void loop() {
        for (;;) {
            Question q;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [this] { return stop_ || !questions_.empty(); });
                // Stopping is looked at before the queue, so questions still waiting at the end
                // are dropped without being asked.
                if (stop_) return;
                q = std::move(questions_.front());
                questions_.pop_front();
            }
            // The mutex is free while the work runs, so ask() does not wait for the daemon. The
            // budget starts when a question is taken up, not when it was queued: behind a question
            // that uses its full 3 s, the next one still gets 3 s of its own.
            Actions answer = q.work(Budget{std::chrono::steady_clock::now() + kAccelBudget, cancel_});
            // Never run when the loop has ended: the source goes with the context.
            auto* done = new std::function<void()>(
                [then = std::move(q.then), answer = std::move(answer)]() mutable { then(std::move(answer)); });
            GSource* source = g_idle_source_new();
            g_source_set_callback(
                source,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                done, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
            g_source_attach(source, context_);
            g_source_unref(source);
        }
    }

    GMainContext* context_;
    GCancellable* cancel_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Question> questions_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// Public methods change wanted_ under mu_ and arm a short timer; the rest happens on the facility
// thread. There a round goes from on_timer through start_round, create_session and
// offer_in_session, where needed through bind_unless_held and bind, then to settle and
// finish_round. One round runs at a time, and round_ is its snapshot of wanted_. Session, round
// and pending requests have no lock because only that thread uses them once it runs.
class PortalFacility final : public Facility {
public:
    explicit PortalFacility(const PortalSettings& settings) : settings_(settings) {
        // A token that does not fit is dropped and not repaired. Each session then gets a token
        // from next_token, and create_session no longer asks the daemon to release kept actions.
        if (!valid_session_token(settings_.session_token)) settings_.session_token.clear();
        bus_ = connect_bus(settings_.bus_address, unavailable_);
        // Without a bus there is no thread, context or loop. The object stays usable in that
        // state: registering returns the reason kept in unavailable_, and the destructor has
        // nothing to stop.
        if (!bus_) return;
        sender_ = g_dbus_connection_get_unique_name(bus_);
        // Turns the unique name into the form the portal uses in request paths: ":1.42" becomes
        // ":1_42" here and "1_42" once the colon is removed.
        for (char& c : sender_) c = c == '.' ? '_' : c;
        if (!sender_.empty() && sender_[0] == ':') sender_.erase(0, 1);
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        asker_ = std::make_unique<AccelAsker>(context_);
        // The lock is held while the thread starts and is given up only inside the wait. The
        // constructor therefore returns after run() has put its subscriptions in place, so no
        // registration can come before them.
        std::unique_lock lock(mu_);
        thread_ = std::thread([this] { run(); });
        started_.wait(lock, [this] { return running_; });
    }

    ~PortalFacility() override {
        if (!bus_) return;
        // Subscriptions, session and pending requests belong to the facility thread, so the
        // clean-up is queued to run there. It ends by quitting the loop, which lets the join
        // return.
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                static_cast<PortalFacility*>(self)->shutdown();
                return G_SOURCE_REMOVE;
            },
            this);
        thread_.join();
        // The asker goes after the facility thread, which puts questions to it, and before the
        // bus, whose pointer its work uses without a reference of its own. Answers that still
        // arrive are discarded with the context.
        asker_.reset();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        g_object_unref(bus_);
    }

    std::string name() const override { return "desktop portal"; }
    bool settles_later() const override { return true; }

    void set_listener(SettledListener listener) override {
        std::lock_guard lock(mu_);
        // The listener is later called on the facility thread, without mu_ held.
        listener_ = std::move(listener);
    }

    void watch_held_keys(HeldKeyListener listener) override {
        std::lock_guard lock(mu_);
        held_listener_ = std::move(listener);
    }

    std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler, const Label& label = {}) override {
        if (!bus_) return unavailable_;
        std::lock_guard lock(mu_);
        // Shortcuts are told apart by their id() alone, so a second registration of the same
        // combination is turned down and the first handler stays. An empty return value means just
        // that the wish was noted; whether the desktop grants it is told to the listener later.
        if (wanted_.count(s.id())) return std::string("the combination is already registered");
        wanted_[s.id()] = Wanted{s, std::move(handler), label};
        gather();
        return std::nullopt;
    }

    std::optional<std::string> unregister(const Shortcut& s) override {
        if (!bus_) return unavailable_;
        std::lock_guard lock(mu_);
        // The handler stops at once, even though the session holds the shortcut until the next
        // round: on_activated looks in wanted_ for each press and finds no entry any more.
        if (!wanted_.erase(s.id())) return std::string("the combination is not registered");
        gather();
        return std::nullopt;
    }

    std::optional<std::string> unregister_all() override {
        if (!bus_) return std::nullopt;
        std::lock_guard lock(mu_);
        // With nothing registered no round is started, which would only close a session and find
        // an empty set to offer.
        if (!wanted_.empty()) {
            wanted_.clear();
            gather();
        }
        return std::nullopt;
    }

    bool is_registered(const Shortcut& s) override {
        std::lock_guard lock(mu_);
        return wanted_.count(s.id()) > 0;
    }

private:
    struct Wanted {
        Shortcut shortcut;
        Handler handler;
        Label label;
    };
    // A shortcut of the bound session, by its portal id.
    struct Bound {
        // The key into wanted_. A signal from the portal names the portal id, which leads through
        // round_ to this key and from there to the handler.
        std::uint64_t key;
        Shortcut shortcut;
        // The text last reported to the listener, empty while nothing is bound. settle_with
        // compares against it, so that a refusal already reported is not repeated.
        std::string trigger;
        // Set once an outcome was reported in this round. finish_round refuses what still lacks
        // it, so that no shortcut of the round is left without an answer.
        bool settled = false;
    };
    using Done = std::function<void(guint32 response, GVariant* results, const std::string& error)>;
    // One open request, stored under its object path. The subscription and the deadline end
    // together in complete() or drop_pending(); the deadline keeps a reference of its own beside
    // the context's, so that it can still be destroyed by then.
    struct Pending {
        guint subscription = 0;
        GSource* deadline = nullptr;
        Done done;
    };
    // What a callback needs to find its request or round again.
    struct Tag {
        PortalFacility* self;
        std::string path;
        // The value of epoch_ when the callback was set up. A different value on arrival means
        // that the portal vanished or the facility is ending in between.
        unsigned epoch;
    };

    // ---- any thread, under mu_

    void gather() {
        // The first change sets the time and later ones do not push it back. Changes at 0, 40 and
        // 140 ms share the round at 150 ms; one at 160 ms arms the next timer. A steady stream of
        // changes thus cannot put off a round for good.
        if (timer_armed_) return;
        timer_armed_ = true;
        GSource* source = g_timeout_source_new(kGatherMs);
        g_source_set_callback(
            source,
            [](gpointer self) -> gboolean {
                static_cast<PortalFacility*>(self)->on_timer();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    // ---- the facility thread

    void run() {
        // GDBus delivers signals and asynchronous replies to the context that is the thread's
        // default when the subscription or call is made. Without this push they would go to the
        // global default context, which this thread does not run.
        g_main_context_push_thread_default(context_);
        auto subscribe = [this](const char* signal, GDBusSignalCallback callback) {
            return g_dbus_connection_signal_subscribe(bus_, kPortalName, kShortcutsIface, signal, kPortalPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
        };
        // Activated and Deactivated share one callback, which tells press from release by the
        // signal's name.
        subscriptions_.push_back(subscribe("Activated", &PortalFacility::on_activated));
        subscriptions_.push_back(subscribe("Deactivated", &PortalFacility::on_activated));
        subscriptions_.push_back(subscribe("ShortcutsChanged", &PortalFacility::on_changed));
        watch_ = g_bus_watch_name_on_connection(bus_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &PortalFacility::on_appeared, &PortalFacility::on_vanished, this,
                                                nullptr);
        // KDE's shortcut daemon tells each press of a key it holds, whoever holds it; only its
        // own word counts.
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, nullptr, "org.kde.kglobalaccel.Component", "globalShortcutPressed", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &PortalFacility::on_daemon_press, this, nullptr));
        // Signals carry the sender's unique name, not the well-known one. The watch keeps the
        // current owner's unique name at hand for that comparison and clears it when the daemon
        // goes away.
        accel_watch_ = g_bus_watch_name_on_connection(
            bus_, kAccelName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
                static_cast<PortalFacility*>(self)->accel_owner_ = owner;
            },
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<PortalFacility*>(self)->accel_owner_.clear(); },
            this, nullptr);
        {
            std::lock_guard lock(mu_);
            running_ = true;
        }
        started_.notify_all();
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    }

    void shutdown() {
        // Callbacks and answers still on their way compare their epoch with this one and do
        // nothing more.
        ++epoch_;
        // Nobody waits for the answer to this call; the flush further down sees to it that the
        // message leaves before the connection is given up.
        if (!session_.empty())
            g_dbus_connection_call(bus_, kPortalName, session_.c_str(), kSessionIface, "Close", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        forget_session();
        drop_pending();
        for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
        if (watch_) g_bus_unwatch_name(watch_);
        if (accel_watch_) g_bus_unwatch_name(accel_watch_);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_main_loop_quit(loop_);
    }

    void on_timer() {
        {
            std::lock_guard lock(mu_);
            // Cleared before the round takes its snapshot: a change from here on arms a new timer
            // and cannot be lost between the two.
            timer_armed_ = false;
        }
        // A round in progress is not interrupted. However many timers fire meanwhile, they come
        // down to a single further round, which finish_round starts and which takes the state
        // wanted by then.
        if (busy_) {
            again_ = true;
            return;
        }
        start_round();
    }

    // Closes the session in force, then offers what is wanted now in a new one. The close is
    // awaited: the new session takes the same handle.
    void start_round() {
        busy_ = true;
        // Answers of the daemon that were asked for before this point carry the older number and
        // are dropped in ask_daemon.
        ++rounds_;
        round_.clear();
        if (session_.empty()) {
            create_session();
            return;
        }
        const std::string closing = session_;
        // Ends the subscription to Closed before the Close goes out, so that our own closing is
        // not reported as a lost session. The handle was copied first because this call clears it.
        forget_session();
        g_dbus_connection_call(
            bus_, kPortalName, closing.c_str(), kSessionIface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Tag> tag(static_cast<Tag*>(data));
                if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
                    g_variant_unref(reply);
                // The new session is opened whether or not the close succeeded. If the epoch has
                // changed, the portal vanished during the close, and its return will start a round
                // of its own.
                if (tag->epoch == tag->self->epoch_) tag->self->create_session();
            },
            new Tag{this, {}, epoch_});
    }

    void create_session() {
        std::vector<std::pair<std::string, GVariant*>> list;
        std::map<std::string, std::string> descriptions;
        {
            std::lock_guard lock(mu_);
            for (const auto& [key, w] : wanted_) {
                // The label's id is preferred, as it stays the same when the combination changes.
                // Ids must be unique within the session: if three labels use "pad", the loop makes
                // them "pad", "pad+" and "pad++".
                std::string id = w.label.id.empty() ? "shortcut-" + std::to_string(key) : w.label.id;
                while (round_.count(id)) id += "+";
                round_[id] = Bound{key, w.shortcut, {}, false};
                const std::string trigger = portal_trigger(w.shortcut);
                // Without a description the trigger text stands in, so that the user sees
                // something on the desktop and the daemon's action can still be recognised by its
                // name.
                const std::string description = w.label.description.empty() ? trigger : w.label.description;
                descriptions[id] = description;
                GVariantBuilder props;
                g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
                g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
                list.emplace_back(id, g_variant_builder_end(&props));
            }
        }
        // Nothing wanted means no new session; the old one is already closed. The round must still
        // be finished, or busy_ would stay set and block the rounds after it.
        if (list.empty()) {
            finish_round(0, {});
            return;
        }
        if (!portal_present_) {
            // The property maps are floating and were not handed to a builder, so they are sunk
            // and released here. settle_all then empties round_, which leaves finish_round with
            // nothing to refuse; when the portal appears again, on_appeared starts a new round.
            for (auto& [id, props] : list) g_variant_unref(g_variant_ref_sink(props));
            settle_all(Settled::Kind::Lost, "the desktop portal is not running");
            finish_round(0, {});
            return;
        }
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        for (auto& [id, props] : list) g_variant_builder_add(&shortcuts, "(s@a{sv})", id.c_str(), props);
        // The offer is needed in CreateSession and perhaps again in BindShortcuts, after answers
        // that arrive much later. The shared pointer holds a full reference for that time instead
        // of the floating one a single call would use up.
        std::shared_ptr<GVariant> offer(g_variant_ref_sink(g_variant_builder_end(&shortcuts)), g_variant_unref);

        const std::string token = settings_.session_token.empty() ? next_token() : settings_.session_token;
        // Old keys have to be released before the session exists, as the daemon would otherwise
        // hand the new session its kept ones. The lambda has its own copies because it runs on the
        // asker's thread. Its empty answer is ignored: the offer follows even if the daemon did
        // not reply.
        ask_daemon(
            settings_.session_token,
            [bus = bus_, kept = settings_.session_token, descriptions](const Budget& budget) -> Actions {
                release_moved_actions(bus, kept, descriptions, budget);
                return std::nullopt;
            },
            [this, offer, token, descriptions](Actions) { offer_in_session(offer, token, descriptions); });
    }

    void offer_in_session(const std::shared_ptr<GVariant>& offer, const std::string& token,
                          const std::map<std::string, std::string>& descriptions) {
        request(
            "CreateSession",
            [&](GVariantBuilder* o) {
                // The two functions that build the options and arguments run inside request(),
                // before it returns, so this one may capture by reference. The function that takes
                // the answer runs later and needs copies.
                g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
                g_variant_builder_add(o, "{sv}", "shortcuts", offer.get());
            },
            [](GVariant* opts) { return g_variant_new("(@a{sv})", opts); },
            [this, offer, token, descriptions](guint32 response, GVariant* results, const std::string& error) {
                GVariant* handle = results ? g_variant_lookup_value(results, "session_handle", nullptr) : nullptr;
                // Portals send the handle as a plain string or as an object path, and both are
                // accepted; g_variant_get_string reads either.
                const bool named = has_type(handle, "s") || has_type(handle, "o");
                if (response != 0 || !named) {
                    if (handle) g_variant_unref(handle);
                    // A response of 0 without a usable handle is turned into 2, because
                    // finish_round reads 0 as a success.
                    finish_round(response ? response : 2,
                                 error.empty() ? "the desktop did not open a shortcut session" : error);
                    return;
                }
                open_session(g_variant_get_string(handle, nullptr), token);
                g_variant_unref(handle);
                // A desktop that took the set with the session answers it here; the rest are
                // offered in a bind, as the interface describes.
                GVariant* taken = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
                // Tells two cases apart that look alike in the empty map: a desktop that answered
                // a list with gaps gets the bind at once, while one that answered no list is first
                // asked what it already holds.
                const bool answered = taken != nullptr;
                const auto triggers = triggers_of(taken);
                if (taken) g_variant_unref(taken);
                bool all = true;
                // Extra ids in the answer do no harm; what counts is that each shortcut of this
                // round was answered.
                for (const auto& [id, b] : round_) all = all && triggers.count(id);
                if (!all) {
                    if (answered) bind(offer);
                    else bind_unless_held(offer, descriptions);
                    return;
                }
                settle(triggers, "the desktop did not bind it", [this] { finish_round(0, {}); });
            });
    }

    // A session that answered no shortcuts at creation (as every portal from 1.16.1 on): it may
    // hold the set already, from the desktop's own store (KDE's), where a bind would open the
    // desktop's settings at every start. Held: the set alone, each under its id with the
    // description offered now.
    void bind_unless_held(const std::shared_ptr<GVariant>& offer, const std::map<std::string, std::string>& descriptions) {
        const std::string session = session_;
        request(
            "ListShortcuts", nullptr,
            [session](GVariant* opts) { return g_variant_new("(o@a{sv})", session.c_str(), opts); },
            [this, offer, descriptions](guint32 response, GVariant* results, const std::string&) {
                // A failed or unanswered question leaves the list null. Nothing then counts as
                // held, and the set is bound in the ordinary way.
                GVariant* list = response == 0 && results
                                     ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                                     : nullptr;
                const auto triggers = triggers_of(list);
                const auto held = descriptions_of(list);
                if (list) g_variant_unref(list);
                // Equal size plus each id of the round found means the same set. For a round of a
                // and b, a session that holds a, b and c fails on 3 against 2, and one that holds
                // a and b fails if b's description has changed. An entry without a description is
                // not in `held` and so forces a bind as well.
                bool all = !round_.empty() && held.size() == round_.size();
                for (const auto& [id, b] : round_) {
                    const auto h = held.find(id), d = descriptions.find(id);
                    all = all && h != held.end() && d != descriptions.end() && h->second == d->second;
                }
                if (!all) {
                    bind(offer);
                    return;
                }
                settle(triggers, "the desktop did not bind it", [this] { finish_round(0, {}); });
            });
    }

    void bind(const std::shared_ptr<GVariant>& offer) {
        const std::string session = session_;
        request(
            "BindShortcuts", nullptr,
            [session, offer](GVariant* opts) {
                return g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), offer.get(), "", opts);
            },
            [this](guint32 response, GVariant* results, const std::string& error) {
                if (response != 0 || !results) {
                    // The session stays open after a refusal; the next round closes it before it
                    // opens another.
                    finish_round(response, error);
                    return;
                }
                GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
                auto triggers = triggers_of(list);
                if (list) g_variant_unref(list);
                settle(std::move(triggers), "the desktop did not bind it", [this] { finish_round(0, {}); });
            });
    }

    // A response of 0 settles what the desktop answered; the rest stays refused.
    void finish_round(guint32 response, const std::string& error) {
        // Rounds that run to their end pass through here. Shortcuts that already have an outcome
        // are skipped, so after a successful settle this reports nothing and only frees the way
        // for the next round.
        if (response == 0) settle_unsettled(Settled::Kind::Refused, "the desktop did not bind it");
        else if (response == 1) settle_unsettled(Settled::Kind::Refused, "the request was dismissed on the desktop");
        else if (response == kNoAnswer) settle_unsettled(Settled::Kind::Refused, error);
        else
            settle_unsettled(Settled::Kind::Refused,
                             error.empty() ? "the desktop refused the shortcuts" : "the desktop refused the shortcuts: " + error);
        busy_ = false;
        // The flag is cleared before the new round starts, since changes that come in during that
        // round will set it again.
        if (again_) {
            again_ = false;
            start_round();
        }
    }

    // Calls a portal method that answers through a Request object's Response signal, by the
    // deadline. `extra` adds options, `args` makes the arguments around the options.
    void request(const char* method, const std::function<void(GVariantBuilder*)>& extra,
                 const std::function<GVariant*(GVariant*)>& args, Done done) {
        // The portal builds the request's path from the sender and this token, so the path is
        // known beforehand: sender "1_42" and token "tsn3" give ".../request/1_42/tsn3". That
        // allows subscribing to Response before the call is sent; an answer that comes quickly
        // would be missed otherwise.
        const std::string token = next_token();
        const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        if (extra) extra(&options);
        GVariant* parameters = args(g_variant_builder_end(&options));
        Pending& p = pending_[path];
        p.done = std::move(done);
        p.subscription = g_dbus_connection_signal_subscribe(bus_, kPortalName, kRequestIface, "Response", path.c_str(),
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &PortalFacility::on_response, this, nullptr);
        p.deadline = g_timeout_source_new(static_cast<guint>(settings_.answer_deadline.count()));
        // This source and the method call each get a Tag of their own, as they end at different
        // times: the source deletes its Tag when it is destroyed, and on_called deletes the other.
        g_source_set_callback(
            p.deadline,
            [](gpointer data) -> gboolean {
                auto* tag = static_cast<Tag*>(data);
                tag->self->expire(tag->path);
                return G_SOURCE_REMOVE;
            },
            new Tag{this, path, epoch_}, [](gpointer data) { delete static_cast<Tag*>(data); });
        g_source_attach(p.deadline, context_);
        g_dbus_connection_call(bus_, kPortalName, kPortalPath, kShortcutsIface, method, parameters,
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                               &PortalFacility::on_called, new Tag{this, path, epoch_});
    }

    static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Tag> tag(static_cast<Tag*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Success means just that the request exists, so the entry stays pending until its
        // Response or its deadline.
        if (reply) {
            g_variant_unref(reply);
            return;
        }
        // If the request has ended meanwhile, complete() no longer finds the path. Tokens are not
        // reused within a facility, so a late failure cannot hit a newer request.
        tag->self->complete(tag->path, 2, nullptr, take_error(error));
    }

    // A request the desktop left unanswered: its shortcuts are refused and the next round goes.
    void expire(std::string path) {  // a copy: the deadline's tag ends with the source
        if (!pending_.count(path)) return;
        // Withdraws the request, so that the desktop does not keep a question open whose answer
        // nobody would take.
        g_dbus_connection_call(bus_, kPortalName, path.c_str(), kRequestIface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // Rounds up to whole seconds: 1500 ms becomes 2499 / 1000 = 2 s, and 30000 ms stays 30 s.
        const auto seconds = (settings_.answer_deadline.count() + 999) / 1000;
        complete(path, kNoAnswer, nullptr, "the desktop did not answer within " + std::to_string(seconds) + " s");
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self) {
        if (!has_type(parameters, "(ua{sv})")) return ignore_malformed("Response", parameters);
        guint32 response = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        // The results are borrowed for the length of this call. A Done function that needs a part
        // of them later has to copy it or take a reference.
        static_cast<PortalFacility*>(self)->complete(path, response, results, {});
        g_variant_unref(results);
    }

    void complete(const std::string& path, guint32 response, GVariant* results, const std::string& error) {
        auto it = pending_.find(path);
        // Response, failed call and deadline compete for the same request; the first one removes
        // the entry and the others end here.
        if (it == pending_.end()) return;
        Pending p = std::move(it->second);
        // The entry goes before the handler is called, because the handler may send the next
        // request or start a new round and so change pending_ itself.
        pending_.erase(it);
        g_dbus_connection_signal_unsubscribe(bus_, p.subscription);
        g_source_destroy(p.deadline);
        g_source_unref(p.deadline);
        p.done(response, results, error);
    }

    // Ends the requests without calling their handlers. The callers have raised epoch_ and see to
    // the outcome of the shortcuts themselves.
    void drop_pending() {
        for (auto& [path, p] : pending_) {
            g_dbus_connection_signal_unsubscribe(bus_, p.subscription);
            g_source_destroy(p.deadline);
            g_source_unref(p.deadline);
        }
        pending_.clear();
    }

    void open_session(const std::string& handle, const std::string& token) {
        session_ = handle;
        // Remembered for the daemon's questions in settle(), which may come long after the round,
        // when the desktop reports a change.
        session_token_ = token;
        closed_subscription_ = g_dbus_connection_signal_subscribe(
            bus_, kPortalName, kSessionIface, "Closed", handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
                auto* f = static_cast<PortalFacility*>(self);
                // The session is gone already, so no Close is sent. wanted_ is left as it is, and
                // the next round offers those shortcuts again.
                f->forget_session();
                f->settle_all(Settled::Kind::Lost, "the desktop closed the shortcut session");
            },
            this, nullptr);
    }

    void forget_session() {
        // Clears our side only; whoever wants the desktop to close the session sends the Close
        // itself. With no session open it does nothing.
        if (closed_subscription_) g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
        closed_subscription_ = 0;
        session_.clear();
    }

    // Asks the shortcut daemon off this thread; `then` runs here with the answer, unless the
    // portal went away or a new round began meanwhile. Without a token there is nothing to ask.
    void ask_daemon(const std::string& token, AccelAsker::Work work, AccelAsker::Then then) {
        if (token.empty()) {
            // Here `then` runs before ask_daemon returns, while otherwise it runs later from the
            // main loop. Callers must not rely on either order.
            then(std::nullopt);
            return;
        }
        // A dropped answer also drops the steps in `then`, finish_round among them. That holds up
        // no round: busy_ keeps a second round from starting during the first, and on_vanished
        // resets busy_ itself.
        asker_->ask(std::move(work), [this, epoch = epoch_, round = rounds_, then = std::move(then)](Actions a) {
            if (epoch == epoch_ && round == rounds_) then(std::move(a));
        });
    }

    // Settles the shortcuts the desktop answered with a trigger, where its shortcut daemon (if
    // one can be asked and answers in time) holds a key for them; the others of the round are
    // refused. Then `next`.
    void settle(std::map<std::string, std::string> triggers, std::string missing, std::function<void()> next = {}) {
        ask_daemon(
            session_token_,
            [bus = bus_, token = session_token_](const Budget& budget) { return accel_actions(bus, token, budget); },
            [this, triggers = std::move(triggers), missing = std::move(missing), next = std::move(next)](Actions a) {
                settle_with(triggers, missing, a);
                if (next) next();
            });
    }

    void settle_with(std::map<std::string, std::string> triggers, const std::string& missing, const Actions& actions) {
        std::map<std::string, std::string> refused;
        // No answer and an empty answer differ. Without an answer the portal's word stands and its
        // triggers are kept; an empty list means the daemon knows no action of ours, and each
        // trigger is refused.
        if (actions) {
            std::set<std::string> held;
            for (const auto& a : *actions)
                if (a.has_key) held.insert(a.action);
            // Suppose the portal reported p1 and p2, the round also has p3, and the daemon holds a
            // key for p1 only. Then p1 is bound, p2 is refused because it has no key, and p3 is
            // refused with the caller's reason in `missing`.
            for (auto it = triggers.begin(); it != triggers.end();) {
                if (held.count(it->first)) {
                    ++it;
                    continue;
                }
                refused[it->first] = kNoKey;
                it = triggers.erase(it);
            }
        }
        for (auto& [id, b] : round_) {
            auto it = triggers.find(id);
            if (it == triggers.end()) {
                const auto why = refused.find(id);
                const std::string reason = why == refused.end() ? missing : why->second;
                // Already reported as refused, so a later change elsewhere in the set does not
                // report it again.
                if (b.settled && b.trigger.empty()) continue;
                b.trigger.clear();
                b.settled = true;
                report({b.shortcut, id, Settled::Kind::Refused, {}, reason});
            } else if (!b.settled || b.trigger != it->second) {
                // Where the desktop names no trigger, the one we asked for is shown in its place.
                b.trigger = it->second.empty() ? portal_trigger(b.shortcut) : text_of_trigger_description(it->second);
                b.settled = true;
                report({b.shortcut, id, Settled::Kind::Bound, b.trigger, {}});
            }
        }
    }

    void settle_unsettled(Settled::Kind kind, const std::string& reason) {
        // Unlike settle_all it keeps round_, since the bound shortcuts in it must still be found
        // by on_activated.
        for (auto& [id, b] : round_)
            if (!b.settled) {
                b.settled = true;
                report({b.shortcut, id, kind, {}, reason});
            }
    }

    void settle_all(Settled::Kind kind, const std::string& reason) {
        // Reports bound shortcuts as well, because what they had is gone. Emptying round_
        // afterwards makes late activations find nothing.
        for (auto& [id, b] : round_) report({b.shortcut, id, kind, {}, reason});
        round_.clear();
    }

    void report(const Settled& s) {
        SettledListener listener;
        {
            std::lock_guard lock(mu_);
            // Copied so that the call happens without the lock: a listener that registers or
            // removes a shortcut takes mu_ again, and the mutex is not recursive.
            listener = listener_;
        }
        if (listener) listener(s);
    }

    static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant* parameters, gpointer data) {
        if (!has_type(parameters, "(osta{sv})")) return ignore_malformed(signal, parameters);
        auto* self = static_cast<PortalFacility*>(data);
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        // Drops signals that name a session other than the one in force, and those that arrive
        // while none is open.
        if (self->session_.empty() || self->session_ != session) return;
        auto it = self->round_.find(id);
        if (it == self->round_.end()) return;
        Handler handler;
        {
            std::lock_guard lock(self->mu_);
            auto w = self->wanted_.find(it->second.key);
            // The shortcut was unregistered after the round took its snapshot. The handler is
            // copied under the lock and called outside it, so that it may register or unregister
            // shortcuts itself.
            if (w == self->wanted_.end()) return;
            handler = w->second.handler;
        }
        if (handler)
            handler(g_str_equal(signal, "Activated") ? ShortcutState::Pressed : ShortcutState::Released);
    }

    // A key the daemon took: where another program's, the watcher hears what it is and whose.
    // Ours fire through the portal as well, and are left to it.
    static void on_daemon_press(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<PortalFacility*>(data);
        if (self->accel_owner_.empty() || !sender || self->accel_owner_ != sender) return;
        if (!has_type(parameters, "(ssx)")) return ignore_malformed("globalShortcutPressed", parameters);
        const gchar* component = nullptr;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(&s&sx)", &component, &action, nullptr);
        if (names_token(component, self->settings_.session_token, "-_. ")) return;
        {
            std::lock_guard lock(self->mu_);
            // Without a watcher the daemon is not troubled with a question for each key press.
            if (!self->held_listener_) return;
        }
        // The signal names just the component and the action. The key and the readable names have
        // to be fetched from the daemon, which is done on the asker's thread so that triggers are
        // not held up. The path is copied, as it ends with the signal.
        self->asker_->ask(
            [bus = self->bus_, where = std::string(path)](const Budget& budget) {
                return component_actions(bus, where.c_str(), budget);
            },
            [self, epoch = self->epoch_, held = HeldKey{{}, component, action}](Actions actions) mutable {
                if (epoch != self->epoch_) return;
                if (actions)
                    for (const auto& a : *actions)
                        if (a.action == held.action) {
                            held.shortcut = text_of_accel_key(a.key);
                            if (!a.component_friendly.empty()) held.holder = a.component_friendly;
                            if (!a.action_friendly.empty()) held.action = a.action_friendly;
                            // The search has to stop here: held.action may now be the readable
                            // name, and a further comparison would use that instead of the
                            // action's id.
                            break;
                        }
                HeldKeyListener listener;
                {
                    std::lock_guard lock(self->mu_);
                    listener = self->held_listener_;
                }
                if (listener) listener(held);
            });
    }

    static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
        if (!has_type(parameters, "(oa(sa{sv}))")) return ignore_malformed("ShortcutsChanged", parameters);
        auto* self = static_cast<PortalFacility*>(data);
        const gchar* session = nullptr;
        GVariant* list = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
        // The list is taken as the full state, so a shortcut that is not in it is refused as
        // removed. This happens outside a round's own steps, hence no `next` that would finish
        // one.
        if (!self->session_.empty() && self->session_ == session) self->settle(triggers_of(list), "the desktop removed it");
        g_variant_unref(list);
    }

    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<PortalFacility*>(data);
        const bool was_gone = !self->portal_present_;
        self->portal_present_ = true;
        // portal_present_ starts out true, so the first notice of a running portal starts nothing;
        // registrations arm the timer on their own. Only a portal that comes back after it was
        // gone is offered the set again.
        if (!was_gone) return;
        std::lock_guard lock(self->mu_);
        if (!self->wanted_.empty()) self->gather();
    }

    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<PortalFacility*>(data);
        self->portal_present_ = false;
        // The steps of a round under way are abandoned by this, so its finish_round will not come.
        // That is why busy_ and again_ are reset here by hand; otherwise later rounds would wait
        // for ever.
        ++self->epoch_;
        self->drop_pending();
        self->busy_ = self->again_ = false;
        self->forget_session();
        // wanted_ keeps its entries, which is what on_appeared offers when the portal returns.
        self->settle_all(Settled::Kind::Lost, "the desktop portal stopped");
    }

    std::string next_token() { return "tsn" + std::to_string(++tokens_); }

    PortalSettings settings_;
    GDBusConnection* bus_ = nullptr;
    std::string unavailable_;
    std::string sender_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;

    std::mutex mu_;  // wanted_, listener_, held_listener_, timer_armed_, running_
    std::condition_variable started_;
    bool running_ = false;
    std::map<std::uint64_t, Wanted> wanted_;
    SettledListener listener_;
    HeldKeyListener held_listener_;
    bool timer_armed_ = false;

    // The facility thread only.
    std::vector<guint> subscriptions_;
    guint watch_ = 0;
    guint accel_watch_ = 0;
    std::string accel_owner_;  // the shortcut daemon's bus name, while it runs
    guint closed_subscription_ = 0;
    std::map<std::string, Pending> pending_;
    std::map<std::string, Bound> round_;
    std::string session_;
    // The token the session was opened with, which is one from next_token where the settings hold
    // none.
    std::string session_token_;
    // Set from start_round until finish_round, or until the portal vanishes.
    bool busy_ = false;
    bool again_ = false;
    bool portal_present_ = true;  // until the watch says it is gone
    unsigned tokens_ = 0;
    unsigned epoch_ = 0;  // a vanished portal or the end: callbacks of before find nothing to do
    unsigned rounds_ = 0;
    std::unique_ptr<AccelAsker> asker_;
};

}  // namespace

bool valid_session_token(std::string_view token) {
    // The token ends up as an element of a D-Bus object path, which allows only ASCII letters,
    // digits and underscores and may not be empty. The ASCII test does not depend on the locale,
    // unlike isalnum.
    if (token.empty() || token.size() > 64) return false;
    for (unsigned char c : token)
        if (!g_ascii_isalnum(c) && c != '_') return false;
    return true;
}

std::string portal_trigger(const Shortcut& s) {
    std::string out;
    // Writes the modifiers in a fixed order and the keysym name last: Ctrl and Shift with the
    // keysym of "a" give "CTRL+SHIFT+a".
    if (s.modifiers & kCtrl) out += "CTRL+";
    if (s.modifiers & kAlt) out += "ALT+";
    if (s.modifiers & kShift) out += "SHIFT+";
    if (s.modifiers & kSuper) out += "LOGO+";
    // The string belongs to Xlib and must not be freed. For a keysym without a name the result is
    // null, and the number is written instead.
    const char* key = XKeysymToString(static_cast<KeySym>(s.keysym));
    out += key ? key : std::to_string(s.keysym);
    return out;
}

std::string text_of_trigger_description(const std::string& description) {
    // "Press <Control><Shift>Page_Up" starts at index 6, collects "Ctrl+Shift+", takes the key
    // "Page_Up", renames it to "PageUp" and gives "Ctrl+Shift+PageUp". The words in front are
    // dropped. A description without "<" is returned as it came.
    const auto open = description.find('<');
    if (open == std::string::npos) return description;
    std::string modifiers;
    std::size_t at = open;
    while (at < description.size() && description[at] == '<') {
        const auto close = description.find('>', at);
        // A bracket that is not closed, like a modifier that is not known, gives up on the
        // conversion: the desktop's own words are better than a combination with a part left out.
        if (close == std::string::npos) return description;
        std::string name = description.substr(at + 1, close - at - 1);
        for (auto& c : name) c = g_ascii_tolower(c);
        if (name == "control" || name == "primary" || name == "ctrl") modifiers += "Ctrl+";
        else if (name == "alt" || name == "mod1") modifiers += "Alt+";
        else if (name == "shift") modifiers += "Shift+";
        else if (name == "super" || name == "meta") modifiers += "Cmd+";
        else return description;
        at = close + 1;
    }
    // The key ends at the first blank, tab or further bracket, so words after it do not become
    // part of its name.
    const auto end = description.find_first_of(" \t<", at);
    std::string key = description.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Keysym names where the text form names the key otherwise.
    static const std::map<std::string, const char*> names = {
        {"Return", "Enter"},   {"Left", "ArrowLeft"},       {"Right", "ArrowRight"}, {"Up", "ArrowUp"},
        {"Down", "ArrowDown"}, {"Page_Up", "PageUp"},       {"Page_Down", "PageDown"}, {"Print", "PrintScreen"},
        {"apostrophe", "Quote"}, {"grave", "Backquote"},    {"BackSpace", "Backspace"},
    };
    if (auto it = names.find(key); it != names.end()) key = it->second;
    else if (!key.empty()) key[0] = static_cast<char>(g_ascii_toupper(key[0]));
    const std::string text = modifiers + key;
    // The result is used only if our own parser reads it as a shortcut; otherwise the desktop's
    // text is shown unchanged.
    return std::holds_alternative<Shortcut>(parse(text)) ? text : description;
}

std::string text_of_accel_key(int key) {
    // Qt's modifier bits and key codes.
    constexpr unsigned kShiftBit = 0x02000000, kCtrlBit = 0x04000000, kAltBit = 0x08000000, kMetaBit = 0x10000000;
    // The mask is wider than the four modifiers below it, so that other flag bits do not spoil the
    // key code. Both 0x04000041 and 0x24000041 leave the code 0x41 and become "Ctrl+A".
    constexpr unsigned kModifierBits = 0xfe000000;
    const unsigned bits = static_cast<unsigned>(key);
    const unsigned code = bits & ~kModifierBits;
    std::string name;
    // Letters and digits use their ASCII codes. Function keys follow one another from 0x01000030
    // on, so 0x01000034 gives 4 + 1 and becomes "F5", up to "F24".
    if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) name = std::string(1, static_cast<char>(code));
    else if (code >= 0x01000030 && code < 0x01000030 + 24) name = "F" + std::to_string(code - 0x01000030 + 1);
    else {
        static const std::map<unsigned, const char*> names = {
            {0x20, "Space"},        {'-', "Minus"},          {'=', "Equal"},          {',', "Comma"},
            {'.', "Period"},        {'/', "Slash"},          {';', "Semicolon"},      {'\'', "Quote"},
            {'`', "Backquote"},     {'[', "BracketLeft"},    {']', "BracketRight"},   {'\\', "Backslash"},
            {0x01000000, "Escape"}, {0x01000001, "Tab"},     {0x01000003, "Backspace"}, {0x01000004, "Enter"},
            {0x01000006, "Insert"}, {0x01000007, "Delete"},  {0x01000009, "PrintScreen"}, {0x01000010, "Home"},
            {0x01000011, "End"},    {0x01000012, "ArrowLeft"}, {0x01000013, "ArrowUp"}, {0x01000014, "ArrowRight"},
            {0x01000015, "ArrowDown"}, {0x01000016, "PageUp"}, {0x01000017, "PageDown"},
        };
        auto it = names.find(code);
        // An unknown key gives an empty text, not the modifiers alone, which would read like an
        // unfinished combination. Key code 0, of an action without a key, ends here as well.
        if (it == names.end()) return {};
        name = it->second;
    }
    std::string out;
    if (bits & kCtrlBit) out += "Ctrl+";
    if (bits & kAltBit) out += "Alt+";
    if (bits & kShiftBit) out += "Shift+";
    if (bits & kMetaBit) out += "Cmd+";
    return out + name;
}

std::unique_ptr<Facility> make_portal_facility(const PortalSettings& settings) {
    return std::make_unique<PortalFacility>(settings);
}

namespace {

// Whether an error is the portal's own answer that it has no such interface, method or property.
bool no_such_member(const GError* error) {
    // Only an answer sent by the other side can say that something does not exist. Timeouts and
    // local failures are left to the callers, who report them as a portal that does not answer.
    if (!error || !g_dbus_error_is_remote_error(error)) return false;
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string n = name ? name : "";
    g_free(name);
    return n == "org.freedesktop.DBus.Error.InvalidArgs" || n == "org.freedesktop.DBus.Error.UnknownInterface" ||
           n == "org.freedesktop.DBus.Error.UnknownMethod" || n == "org.freedesktop.DBus.Error.UnknownProperty";
}

// A portal may publish the interface from a back end that has none: only a session it opens counts.
// `bus` serves signals on `context`, the calling thread's default; `cancel` ends the wait sooner.
std::optional<std::string> probe_session(GDBusConnection* bus, GMainContext* context, GCancellable* cancel) {
    constexpr const char* kToken = "tsnprobe";
    // Skips the leading colon of the unique name; with the dots replaced, ":1.42" becomes "1_42",
    // as in PortalFacility's constructor. The fixed token does not clash with other programs,
    // because the path also contains this connection's name.
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (auto& c : sender)
        if (c == '.') c = '_';
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + kToken;
    struct Answer {
        bool done = false;
        // Starts as a failure, so that only a Response that was really read can turn it into 0.
        guint32 response = 2;
        std::string session;
    } answer;
    // Subscribed before the call, so that a quick answer is not lost. The callback writes into
    // `answer` on this stack frame and runs only while the context is iterated; the subscription
    // must therefore end before the function returns.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kRequestIface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            // A malformed body leaves `done` false, and the wait goes on until a proper answer or
            // the deadline.
            if (!has_type(parameters, "(ua{sv})")) return ignore_malformed("Response", parameters);
            auto* a = static_cast<Answer*>(data);
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &a->response, &results);
            GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
            if (handle && (has_type(handle, "s") || has_type(handle, "o")))
                a->session = g_variant_get_string(handle, nullptr);
            if (handle) g_variant_unref(handle);
            g_variant_unref(results);
            a->done = true;
        },
        &answer, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(kToken));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kToken));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kShortcutsIface, "CreateSession",
                                                  g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kProbeMs), cancel, &error);
    std::optional<std::string> why;
    if (!reply) {
        const bool none = no_such_member(error);
        const std::string text = take_error(error);
        why = none ? "the desktop portal offers no global shortcuts" : "the desktop portal does not answer: " + text;
    } else {
        g_variant_unref(reply);
        // The portal gives the back end's answer no deadline of its own.
        bool expired = false;
        auto set_flag = [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        };
        // Counted from the reply to the call, which had a limit of kProbeMs itself. The two waits
        // together can therefore take up to twice that time.
        GSource* deadline = g_timeout_source_new(kProbeMs);
        g_source_set_callback(deadline, set_flag, &expired, nullptr);
        g_source_attach(deadline, context);
        GSource* cancelled = g_cancellable_source_new(cancel);
        g_source_set_callback(cancelled, set_flag, &expired, nullptr);
        g_source_attach(cancelled, context);
        while (!answer.done && !expired) g_main_context_iteration(context, TRUE);
        // Both sources point at a local flag, and the caller goes on iterating the same context,
        // so they have to be destroyed before this block ends.
        for (GSource* s : {deadline, cancelled}) {
            g_source_destroy(s);
            g_source_unref(s);
        }
        if (!answer.done) {
            // Withdraws the open request, so that the portal does not go on working on a session
            // nobody waits for.
            g_dbus_connection_call_sync(bus, kPortalName, path.c_str(), kRequestIface, "Close", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            why = "the desktop portal did not open a shortcut session within " + std::to_string(kProbeMs / 1000) +
                  " s";
        } else if (answer.response != 0) {
            why = "the desktop portal's back end cannot open a shortcut session";
        }
        // The session was opened only as a test and is closed again, whatever response came with
        // it.
        if (!answer.session.empty())
            g_dbus_connection_call_sync(bus, kPortalName, answer.session.c_str(), kSessionIface, "Close", nullptr,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    return why;
}

std::optional<std::string> probe_portal(const std::string& bus_address, GCancellable* cancel) {
    // The probe has a context of its own, made the thread's default before the connection is
    // opened. Signals for it are thus delivered here and not to a loop of the calling thread.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<std::string> why;
    std::string no_bus;
    if (GDBusConnection* bus = connect_bus(bus_address, no_bus)) {
        GError* error = nullptr;
        // Reading the version comes first because it is cheap: a portal without the interface
        // answers at once, and no session has to be tried.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kShortcutsIface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 3000,
            cancel, &error);
        if (!reply) {
            why = no_such_member(error) ? std::string("the desktop portal offers no global shortcuts")
                                        : "the desktop portal does not answer: " + std::string(error->message);
            g_error_free(error);
        } else {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // A positive version only shows that the interface is published, so the result then
            // depends on the session probe. No reason returned means that shortcuts are available.
            const bool ok = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) >= 1;
            g_variant_unref(value);
            g_variant_unref(reply);
            why = ok ? probe_session(bus, context, cancel) : std::string("the desktop portal offers no global shortcuts");
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    } else {
        why = no_bus;
    }
    // Signals queued for the connection die with the context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return why;
}

// Takes registrations at once while the route is found on a thread of its own, then hands them
// to the facility found; where that one settles at once, each outcome goes to the listener. The
// desktop may take seconds to say whether it opens shortcut sessions, and nothing waits for that.
class DeferredFacility final : public Facility {
public:
    // The facility of the route found, and the route's name for the log.
    using Decide = std::function<std::pair<std::unique_ptr<Facility>, std::string>(GCancellable*)>;

    // The thread gets its own copies of both functions. `decide` must return a facility and not
    // null, since take() uses it without a check.
    DeferredFacility(Decide decide, RouteListener route) : cancel_(g_cancellable_new()) {
        thread_ = std::thread([this, decide = std::move(decide), route = std::move(route)] {
            auto [found, name] = decide(cancel_);
            // The facility is in place before the route is announced, so a route listener that
            // asks for name() gets the final one and not "undecided".
            take(std::move(found));
            if (route) route(name);
        });
    }

    ~DeferredFacility() override {
        g_cancellable_cancel(cancel_);
        thread_.join();
        // Done by hand because members are destroyed in reverse order: the listeners and their
        // mutex would go before inner_, while the inner facility's thread might still be calling
        // report().
        inner_.reset();
        g_object_unref(cancel_);
    }

    std::optional<std::string> register_shortcut(const Shortcut& s, Handler handler, const Label& label) override {
        // The same lock covers the check for inner_ and the entry in waiting_, so a registration
        // lands on one side of the hand-over in take() and cannot fall between them.
        std::lock_guard lock(mu_);
        if (inner_) return inner_->register_shortcut(s, std::move(handler), label);
        if (waiting_.count(s.id())) return std::string("the combination is already registered");
        waiting_[s.id()] = {s, std::move(handler), label};
        // The wish is merely noted at this point; its outcome reaches the listener after the route
        // is found.
        return std::nullopt;
    }
    std::optional<std::string> unregister(const Shortcut& s) override {
        std::lock_guard lock(mu_);
        if (inner_) return inner_->unregister(s);
        if (!waiting_.erase(s.id())) return std::string("the combination is not registered");
        return std::nullopt;
    }
    std::optional<std::string> unregister_all() override {
        std::lock_guard lock(mu_);
        if (inner_) return inner_->unregister_all();
        waiting_.clear();
        return std::nullopt;
    }
    bool is_registered(const Shortcut& s) override {
        std::lock_guard lock(mu_);
        return inner_ ? inner_->is_registered(s) : waiting_.count(s.id()) > 0;
    }
    void set_listener(SettledListener listener) override {
        // Listeners have a mutex of their own, because mu_ is held during calls into the inner
        // facility, and a report from that facility's thread should not have to wait for it.
        std::lock_guard lock(listener_mu_);
        listener_ = std::move(listener);
    }
    void watch_held_keys(HeldKeyListener listener) override {
        std::lock_guard lock(listener_mu_);
        held_listener_ = std::move(listener);
    }
    // True from the start, as it is not yet known which facility will be found. For one that
    // settles at once, take() makes up for it by reporting the outcomes itself.
    bool settles_later() const override { return true; }
    std::string name() const override {
        std::lock_guard lock(mu_);
        return inner_ ? inner_->name() : "undecided";
    }
    std::optional<std::string> not_system_wide() const override {
        std::lock_guard lock(mu_);
        return inner_ ? inner_->not_system_wide() : std::nullopt;
    }

private:
    struct Waiting {
        Shortcut shortcut;
        Handler handler;
        Label label;
    };

    void take(std::unique_ptr<Facility> found) {
        // The listeners are connected before any shortcut is handed over, so that no early outcome
        // goes unheard.
        if (found->settles_later())
            found->set_listener([this](const Settled& s) { report(s); });
        found->watch_held_keys([this](const HeldKey& k) {
            HeldKeyListener listener;
            {
                std::lock_guard lock(listener_mu_);
                listener = held_listener_;
            }
            if (listener) listener(k);
        });
        // Collected under the lock and reported after it: a listener may well call is_registered
        // or unregister, which take mu_ again.
        std::vector<Settled> outcomes;
        {
            std::lock_guard lock(mu_);
            inner_ = std::move(found);
            for (auto& [id, w] : waiting_) {
                auto refused = inner_->register_shortcut(w.shortcut, std::move(w.handler), w.label);
                // A facility that settles later reports through the listener set above, so
                // reporting here too would tell the outcome twice.
                if (inner_->settles_later()) continue;
                // A refusal is passed on with its reason, and a shortcut that took but does not
                // work everywhere is reported as Limited. One that took without restriction gets
                // no report.
                if (refused) outcomes.push_back({w.shortcut, {}, Settled::Kind::Refused, {}, *refused});
                else if (auto why = inner_->not_system_wide())
                    outcomes.push_back({w.shortcut, {}, Settled::Kind::Limited, {}, *why});
            }
            waiting_.clear();
        }
        for (const auto& s : outcomes) report(s);
    }

    void report(const Settled& s) {
        SettledListener listener;
        {
            std::lock_guard lock(listener_mu_);
            listener = listener_;
        }
        if (listener) listener(s);
    }

    GCancellable* cancel_;
    mutable std::mutex mu_;  // inner_, waiting_
    std::unique_ptr<Facility> inner_;
    std::map<std::uint64_t, Waiting> waiting_;
    std::mutex listener_mu_;  // listener_, held_listener_
    SettledListener listener_;
    HeldKeyListener held_listener_;
    std::thread thread_;
};

}  // namespace

std::optional<std::string> portal_unavailable(const std::string& bus_address) {
    // Blocks the caller without a way to cancel. The limits for registering, reading the version,
    // opening the session and waiting for its answer add up to 5 + 3 + 10 + 10 s, so a thread that
    // must stay responsive should not call it.
    return probe_portal(bus_address, nullptr);
}

std::unique_ptr<Facility> make_desktop_facility(RouteListener route, const std::string& session_token) {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Either sign is enough; a WAYLAND_DISPLAY that is set but empty does not count.
    const bool on_wayland = (type && std::string(type) == "wayland") || (wayland && *wayland);
    if (!on_wayland) {
        // On X11 the route is known at once and is announced on the calling thread, before the
        // facility is returned. Under Wayland the announcement comes from the DeferredFacility's
        // thread.
        if (route) route("through X11");
        return make_x11_facility();
    }
    const char* display = std::getenv("DISPLAY");
    // The environment is read here and copied, so that the thread which decides does not read it
    // while others might change it.
    const std::string x_display = display ? display : "";
    return std::make_unique<DeferredFacility>(
        [session_token, x_display](GCancellable* cancel) -> std::pair<std::unique_ptr<Facility>, std::string> {
            // The reason for a missing portal goes into the route's name, so that the log shows
            // why a lesser route was taken.
            auto missing = probe_portal({}, cancel);
            if (!missing)
                return {make_portal_facility(PortalSettings{{}, session_token}), "through the desktop portal, system-wide"};
            // Our window is a Wayland one: an X11 grab fires only while some X11 window has focus.
            if (!x_display.empty())
                return {make_limited_facility(make_x11_facility(),
                                              "it fires only while an X11 window has focus, as this desktop has no "
                                              "global-shortcut service"),
                        "through X11 under XWayland, which fires only while an X11 window has focus (" + *missing + ")"};
            // With neither portal nor X display there is still a facility, with nothing underneath
            // it, so callers need no special case for its absence.
            return {make_limited_facility(nullptr, "this desktop has no global-shortcut service"),
                    "none, this desktop has no global-shortcut service (" + *missing + ")"};
        },
        std::move(route));
}

}  // namespace tsn::platform::shortcuts
