/*
 * Keeps the registry of subscribed plugin clients keyed by plugin id, broadcasts commands to them,
 * and counts live subscriptions so that shutdown can wait for them to end. registry_lock_ guards
 * registry_ and closing_, push_lock_ orders broadcasts, and active_lock_ guards the subscription
 * count and its condition variable. disconnect_all sets closing_, disconnects and drops every
 * client, then wakes every task waiter under task_table_lock_; from then on register_client
 * refuses newcomers. push_all and the one-argument remove_client call clients with the registry
 * lock released.
 */
#include "kest/scsiplugin/plugin_server_ctrl.h"

#include <vector>

namespace kest::scsiplugin {

// A second registration under the same plugin id replaces the first: the newer client takes the
// slot and the older one is disconnected while the lock is still held, so find_client never
// returns the replaced client. Once disconnect_all has set closing_, the client is disconnected at
// once and never stored.
void PluginServerCtrl::register_client(const std::shared_ptr<plugin_client> &client) {
    std::lock_guard<std::mutex> guard(registry_lock_);
    if (closing_) {
        client->disconnect();
        return;
    }
    auto it = registry_.find(client->plugin_id());
    if (it == registry_.end()) {
        registry_.emplace(client->plugin_id(), client);
        return;
    }
    // The old client is held here so it can still be disconnected after its slot is overwritten.
    std::shared_ptr<plugin_client> old = it->second;
    it->second = client;
    old->disconnect();
}

std::shared_ptr<plugin_client> PluginServerCtrl::find_client(const std::string &plugin_id) {
    std::lock_guard<std::mutex> guard(registry_lock_);
    auto it = registry_.find(plugin_id);
    return it == registry_.end() ? nullptr : it->second;
}

void PluginServerCtrl::remove_client(const std::string &plugin_id) {
    std::shared_ptr<plugin_client> removed;
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        auto it = registry_.find(plugin_id);
        if (it == registry_.end()) return;
        removed = std::move(it->second);
        registry_.erase(it);
    }
    // Its Subscribe call waits on the record: without this it would wait forever.
    removed->disconnect();
}

// Erases only if the slot still holds this exact client. A plugin that subscribed again under the
// same id has replaced it, and that newer entry must survive the old stream's end. Unlike the
// one-argument form, this does not disconnect.
void PluginServerCtrl::remove_client(const std::string &plugin_id, const std::shared_ptr<plugin_client> &expected) {
    std::lock_guard<std::mutex> guard(registry_lock_);
    auto it = registry_.find(plugin_id);
    if (it != registry_.end() && it->second == expected) registry_.erase(it);
}

PluginClientList PluginServerCtrl::list_clients() {
    std::lock_guard<std::mutex> guard(registry_lock_);
    PluginClientList list;
    for (const auto &[id, client] : registry_) {
        // A client whose connected() is false stays in the registry but is left out of the list.
        if (!client->connected()) continue;
        PluginClient *entry = list.add_list();
        entry->set_plugin_id(id);
        entry->set_type(client->type());
        entry->set_ip(client->ip());
    }
    return list;
}

void PluginServerCtrl::push_all(const PluginCmd &cmd) {
    // Broadcasts reach every plugin in the order they were made.
    std::lock_guard<std::mutex> order(push_lock_);
    // The targets are copied under the registry lock and pushed to with it released, so a slow
    // push never blocks registration, lookup or listing. A client removed in the meantime may
    // still get this command.
    std::vector<std::shared_ptr<plugin_client>> targets;
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        targets.reserve(registry_.size());
        for (const auto &entry : registry_) targets.push_back(entry.second);
    }
    for (const std::shared_ptr<plugin_client> &client : targets) {
        client->push_cmd(cmd);
    }
}

bool PluginServerCtrl::has_clients() {
    std::lock_guard<std::mutex> guard(registry_lock_);
    return !registry_.empty();
}

size_t PluginServerCtrl::client_count() {
    std::lock_guard<std::mutex> guard(registry_lock_);
    return registry_.size();
}

void PluginServerCtrl::disconnect_all() {
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        closing_ = true;
        // Every client is disconnected and the table emptied before any task waiter is woken.
        for (auto &[id, client] : registry_) client->disconnect(true);
        registry_.clear();
    }
    // Never with the registry lock held. Every waited-on task, whether or
    // not it is still in the table.
    std::lock_guard<std::mutex> table(task_table_lock_);
    // wait_for_state checks tasks_closing_ in its loop, so a waiter woken here returns instead of
    // sleeping out its deadline. Taking task->lock before notifying means a waiter cannot miss the
    // wakeup between its check and its wait.
    tasks_closing_ = true;
    for (plugin_task *task : waited_) {
        std::lock_guard<std::mutex> guard(task->lock);
        task->wakeup.notify_all();
    }
}

void PluginServerCtrl::subscription_started() {
    std::lock_guard<std::mutex> guard(active_lock_);
    ++active_subscriptions_;
}

void PluginServerCtrl::subscription_ended() {
    std::lock_guard<std::mutex> guard(active_lock_);
    // Each decrement notifies, so wait_subscriptions_ended rechecks for zero.
    --active_subscriptions_;
    active_changed_.notify_all();
}

bool PluginServerCtrl::wait_subscriptions_ended(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(active_lock_);
    // Returns true once the count reaches zero, or false if the timeout passes first.
    return active_changed_.wait_for(guard, timeout, [this] { return active_subscriptions_ == 0; });
}

}  // namespace kest::scsiplugin
