// The task table of PluginServerCtrl and the handlers behind Publish and
// LunOp: a task follows one snapshot-mirror-depart operation on a LUN.
#include "kest/scsiplugin/log.h"
#include "kest/scsiplugin/lun_conf.h"
#include "kest/scsiplugin/plugin_server_ctrl.h"

namespace kest::scsiplugin {

using Clock = std::chrono::system_clock;

// Takes the task's lock and wakes every waiter, so wait_for_state rechecks the state at once
// instead of at its deadline.
void plugin_task::set_state(int32_t new_state) {
    std::lock_guard<std::mutex> guard(lock);
    state = new_state;
    wakeup.notify_all();
}

// This is a locked read, for callers that do not already hold task->lock.
int32_t plugin_task::get_state() {
    std::lock_guard<std::mutex> guard(lock);
    return state;
}

// Creates the task for an id, refusing while a task with the same id is younger than
// task_age_limit; an older task is taken as expired and replaced. The clock is timings_.now when
// set, otherwise the system clock. For example, with a limit of 60 s, a second request 10 s after
// the first returns false, and one 70 s after replaces it.
bool PluginServerCtrl::add_task(const std::string &id, std::shared_ptr<plugin_task> *created) {
    std::lock_guard<std::mutex> guard(task_table_lock_);
    Clock::time_point now = timings_.now ? timings_.now() : Clock::now();
    auto it = tasks_.find(id);
    if (it != tasks_.end()) {
        if (now - it->second->created < timings_.task_age_limit) return false;
        SCSI_LOG(LOG_ERR, "Task [%s] has been expired! try to remove it and create a new one", id.c_str());
        // Whoever still holds the old task keeps their own reference. Only the table slot changes,
        // so a later remove_task with the old pointer no longer matches.
        tasks_.erase(it);
    }
    auto task = std::make_shared<plugin_task>(id, now);
    tasks_.emplace(id, task);
    // created may be null when the caller needs only the entry made.
    if (created) *created = task;
    return true;
}

std::shared_ptr<plugin_task> PluginServerCtrl::find_task(const std::string &id) {
    std::lock_guard<std::mutex> guard(task_table_lock_);
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
}

// Removes only while the slot still holds this task, so a caller whose task expired and was
// replaced by add_task cannot remove the newer one.
void PluginServerCtrl::remove_task(const std::string &id, const std::shared_ptr<plugin_task> &expected) {
    std::lock_guard<std::mutex> guard(task_table_lock_);
    auto it = tasks_.find(id);
    if (it != tasks_.end() && it->second == expected) tasks_.erase(it);
}

size_t PluginServerCtrl::task_count() {
    std::lock_guard<std::mutex> guard(task_table_lock_);
    return tasks_.size();
}

// Waits until the task reaches state, the deadline passes, or shutdown sets tasks_closing_, then
// returns the state the task has at that moment; callers compare it with the one they wanted. For
// example, if a wait for TASK_MIRRORING times out, the task's current state comes back instead.
int32_t PluginServerCtrl::wait_for_state(const std::shared_ptr<plugin_task> &task, int32_t state,
                                         std::chrono::milliseconds wait) {
    // Known to shutdown for as long as we wait: the task may leave the table
    // meanwhile.
    {
        std::lock_guard<std::mutex> table(task_table_lock_);
        waited_.insert(task.get());
    }
    int32_t reached;
    {
        std::unique_lock<std::mutex> guard(task->lock);
        Clock::time_point deadline = Clock::now() + wait;
        // A loop rather than one wait, because wakeups come for any state change and can be
        // spurious. The deadline is fixed once, so rechecking does not extend it.
        while (task->state != state && !tasks_closing_) {
            if (task->wakeup.wait_until(guard, deadline) == std::cv_status::timeout) break;
        }
        reached = task->state;
    }
    std::lock_guard<std::mutex> table(task_table_lock_);
    waited_.erase(waited_.find(task.get()));
    return reached;
}

// Makes a task keyed by the source LUN's p80 text, broadcasts the command with that key as
// task_id, and blocks until a start-mirror moves the task to TASK_MIRRORING or start_mirror_wait
// passes. On success the task stays in the table for the mirror-done and depart steps; on failure
// it is removed.
void PluginServerCtrl::handle_cmd_init_snapshot(const PluginCmd &cmd, PluginCmdResp *resp) {
    // With no plugin registered, the command fails before any task is made.
    if (!has_clients()) {
        SCSI_LOG(LOG_INFO, "Plugin list is empty, skip notify plugin");
        resp->set_success(false);
        return;
    }
    const std::string &key = cmd.init_snapshot_req().src_lun_p80();
    SCSI_LOG(LOG_INFO, "Init snapshots broadcast [%s]", key.c_str());
    // Our own reference: the entry may be removed while we wait.
    std::shared_ptr<plugin_task> task;
    // add_task fails while a young task exists for this LUN, so two broadcasts for the same LUN
    // cannot run at once.
    if (!add_task(key, &task)) {
        SCSI_LOG(LOG_ERR, "Init snasphot failed due to task is in progress: [%s]", key.c_str());
        resp->set_success(false);
        return;
    }
    // The request is const, so a copy is made. The later Publish handlers look the task up by
    // cmd.task_id().
    PluginCmd copy = cmd;
    copy.set_task_id(key);
    push_all(copy);
    if (wait_for_state(task, TASK_MIRRORING, timings_.start_mirror_wait) == TASK_MIRRORING) {
        SCSI_LOG(LOG_INFO, "Init snapshots success(start mirror) [%s]", key.c_str());
        resp->mutable_init_snapshot_resp()->set_task_id(key);
        resp->set_success(true);
        return;
    }
    SCSI_LOG(LOG_ERR, "Init snapshots failed [%s]", key.c_str());
    resp->set_success(false);
    // Removes only this task, leaving alone one that replaced it after expiry.
    remove_task(key, task);
}

// Moves the task from TASK_MIRRORING to TASK_MIRROR_DONE only. In any other state, including
// already done, it answers false and changes nothing.
void PluginServerCtrl::handle_cmd_mirror_done(const PluginCmd &cmd, PluginCmdResp *resp) {
    const std::string &key = cmd.task_id();
    SCSI_LOG(LOG_INFO, "Mirror done [%s]", key.c_str());
    std::shared_ptr<plugin_task> task = find_task(key);
    if (!task) {
        SCSI_LOG(LOG_ERR, "Task not exists: [%s]", key.c_str());
        resp->set_success(false);
        return;
    }
    bool moved = false;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        if (task->state == TASK_MIRRORING) {
            task->state = TASK_MIRROR_DONE;
            task->wakeup.notify_all();
            moved = true;
        }
    }
    if (moved) {
        SCSI_LOG(LOG_INFO, "Mirror done success [%s]", key.c_str());
    } else {
        SCSI_LOG(LOG_ERR, "Mirror done failed [%s]", key.c_str());
    }
    resp->set_success(moved);
}

void PluginServerCtrl::handle_cmd_wait_for_depart(const PluginCmd &cmd, PluginCmdResp *resp) {
    const std::string &key = cmd.task_id();
    SCSI_LOG(LOG_INFO, "Wait for depart relation [%s]", key.c_str());
    std::shared_ptr<plugin_task> task = find_task(key);
    if (!task) {
        SCSI_LOG(LOG_ERR, "Task not exists: [%s]", key.c_str());
        resp->set_success(false);
        return;
    }
    // Blocks the publishing call until depart relation sets TASK_DEPARTED or depart_wait passes. A
    // missing task fails at once, without waiting.
    if (wait_for_state(task, TASK_DEPARTED, timings_.depart_wait) == TASK_DEPARTED) {
        SCSI_LOG(LOG_INFO, "Wait for depart relation success [%s]", key.c_str());
        resp->set_success(true);
    } else {
        SCSI_LOG(LOG_ERR, "Wait for depart relation failed [%s]", key.c_str());
        resp->set_success(false);
    }
}

// Forwards the command to the plugin that start mirror recorded as owner, then drops the task. A
// missing task still answers true, so a repeated depart-done also succeeds.
void PluginServerCtrl::handle_cmd_depart_done(const PluginCmd &cmd, PluginCmdResp *resp) {
    const std::string &key = cmd.task_id();
    SCSI_LOG(LOG_INFO, "Depart relation done [%s]", key.c_str());
    std::shared_ptr<plugin_task> task = find_task(key);
    if (!task) {
        SCSI_LOG(LOG_ERR, "Task not exists: [%s]", key.c_str());
        resp->set_success(true);
        return;
    }
    std::string owner;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        owner = task->owner;
    }
    // An owner that is no longer registered gets nothing forwarded, and the task is removed
    // regardless.
    if (std::shared_ptr<plugin_client> client = find_client(owner)) client->push_cmd(cmd);
    remove_task(key, task);
    resp->set_success(true);
}

void PluginServerCtrl::handle_cmd_is_lun_support(const LunCmd &cmd, LunCmdResp *resp) {
    const IsLunSupportReq &req = cmd.is_lun_support_req();
    SCSI_LOG(LOG_INFO, "Check lun support [%s]", req.src_lun_id().c_str());
    // The answer comes only from IsLunSupport; no task is read or made.
    if (IsLunSupport(req.type(), req.src_lun_id())) {
        SCSI_LOG(LOG_INFO, "Check lun support pass [%s]", req.src_lun_id().c_str());
        resp->set_success(true);
    } else {
        SCSI_LOG(LOG_INFO, "Check lun support failed [%s]", req.src_lun_id().c_str());
        resp->set_success(false);
    }
}

// The three handlers below hold the task-table lock from start to end.

void PluginServerCtrl::handle_cmd_start_mirror(const LunCmd &cmd, LunCmdResp *resp) {
    const std::string &key = cmd.start_mirror_req().src_lun_id();
    // Takes the table lock, then the task lock, the same order that disconnect_all nests them in.
    std::lock_guard<std::mutex> table(task_table_lock_);
    SCSI_LOG(LOG_INFO, "Start mirror [%s]", key.c_str());
    auto it = tasks_.find(key);
    if (it == tasks_.end()) {
        SCSI_LOG(LOG_ERR, "Task not exists: [%s]", key.c_str());
        resp->set_success(false);
        return;
    }
    plugin_task &task = *it->second;
    std::lock_guard<std::mutex> guard(task.lock);
    // The plugin that mirrors is the one to hear depart-done.
    task.owner = cmd.plugin_id();
    task.state = TASK_MIRRORING;
    task.wakeup.notify_all();
    resp->set_success(true);
}

// Answers true when the task is TASK_MIRROR_DONE, or when the LUN's type has every bit of
// kLunBlockOrReplicationMask set. In that second case the task is marked done here without any
// mirror-done publish. A missing task or LUN config answers false.
void PluginServerCtrl::handle_cmd_is_mirror_done(const LunCmd &cmd, LunCmdResp *resp) {
    const IsMirrorDoneReq &req = cmd.is_mirror_done_req();
    const std::string &key = req.src_lun_id();
    std::lock_guard<std::mutex> table(task_table_lock_);
    SCSI_LOG(LOG_INFO, "Check mirror done [%s]", key.c_str());
    auto it = tasks_.find(key);
    if (it == tasks_.end()) {
        SCSI_LOG(LOG_ERR, "Task not exists: [%s]", key.c_str());
        resp->set_success(false);
        return;
    }
    plugin_task &task = *it->second;
    ISCSI_LUN lun{};
    if (!GetLunConfByType(req.type(), key, &lun)) {
        SCSI_LOG(LOG_ERR, "Failed to get lun config [%s]", key.c_str());
        resp->set_success(false);
        return;
    }
    // Every bit of the mask must be set; one bit alone is not enough.
    if ((lun.type & kLunBlockOrReplicationMask) == kLunBlockOrReplicationMask) {
        task.set_state(TASK_MIRROR_DONE);
        SCSI_LOG(LOG_INFO, "Check mirror done skip (BLUN / Replication) [%s]", key.c_str());
        resp->set_success(true);
        return;
    }
    if (task.get_state() == TASK_MIRROR_DONE) {
        SCSI_LOG(LOG_INFO, "Check mirror done pass [%s]", key.c_str());
        resp->set_success(true);
        return;
    }
    SCSI_LOG(LOG_INFO, "mirroring ... [%s]", key.c_str());
    resp->set_success(false);
}

void PluginServerCtrl::handle_cmd_depart_relation(const LunCmd &cmd, LunCmdResp *resp) {
    const std::string &key = cmd.depart_relation_req().src_lun_id();
    std::lock_guard<std::mutex> table(task_table_lock_);
    SCSI_LOG(LOG_INFO, "Depart relation start [%s]", key.c_str());
    auto it = tasks_.find(key);
    if (it == tasks_.end()) {
        SCSI_LOG(LOG_ERR, "Task not exists: [%s]", key.c_str());
        resp->set_success(false);
        return;
    }
    // Sets TASK_DEPARTED from any state, waking a call blocked in wait-for-depart. The task stays
    // in the table until depart-done removes it.
    it->second->set_state(TASK_DEPARTED);
    resp->set_success(true);
}

}  // namespace kest::scsiplugin
