// mqtt_edge.cpp - the edge node on libmosquitto's threaded client.
//
// Locks: mu_ guards the node's state and is held while a message is handed to the library
// (mosquitto_publish only queues it for the network thread). The library calls on_log from
// inside its own calls, mosquitto_publish included, and on_publish from its network thread, so
// neither takes mu_: the first keeps its text under log_mu_, the second counts under out_mu_.
#include "mqtt/mqtt_edge.h"

#include <mosquitto.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// How long the publisher waits for a snapshot before it looks at its stop flag again.
constexpr auto kSnapshotWait = std::chrono::milliseconds(100);
// The cycle figures go at most this often.
constexpr auto kFiguresEvery = std::chrono::seconds(1);
// How long a clean stop waits for the broker to take the NDEATH.
constexpr auto kDeathWait = std::chrono::seconds(2);
constexpr size_t kNotesKept = 256;
// The longest the network thread's loop step waits for the socket; a publish wakes it at once.
constexpr int kStepMs = 100;
constexpr int kDrainSteps = 10;

uint64_t now_ms() {
    return static_cast<uint64_t>(wall_clock_ns() / 1000000);
}

std::once_flag g_lib_once;

std::string topic(const MqttSettings& s, const char* type) {
    return fmt::format("spBv1.0/{}/{}/{}", s.group, type, s.node);
}

}  // namespace

MqttEdge::MqttEdge(Session& session, const RowList& rows, decltype(&GetCycleStats) get_cycle_stats,
                   MqttSettings settings)
    : session_(session),
      rows_(rows),
      get_cycle_stats_(get_cycle_stats),
      settings_(std::move(settings)),
      where_(settings_.where()),
      origin_(fmt::format("{} NCMD", where_)),
      birth_topic_(topic(settings_, "NBIRTH")),
      data_topic_(topic(settings_, "NDATA")),
      death_topic_(topic(settings_, "NDEATH")),
      command_topic_(topic(settings_, "NCMD")),
      node_(rows) {}

MqttEdge::~MqttEdge() {
    stop();
}

std::string MqttEdge::where() const {
    return fmt::format("{} group {} node {}, {}", where_, settings_.group, settings_.node,
                       settings_.write ? "writes allowed" : "read-only");
}

CycleStats MqttEdge::cycles() const {
    CycleStats c{};
    if (get_cycle_stats_ != nullptr) {
        get_cycle_stats_(&c);
    }
    return c;
}

void MqttEdge::note(std::string text) {
    std::lock_guard<std::mutex> lock(notes_mu_);
    if (notes_.size() >= kNotesKept) {
        ++notes_lost_;
        return;
    }
    notes_.push_back(std::move(text));
}

void MqttEdge::take_notes(std::vector<std::string>& out) {
    std::lock_guard<std::mutex> lock(notes_mu_);
    for (std::string& n : notes_) {
        out.push_back(std::move(n));
    }
    notes_.clear();
    if (notes_lost_ > 0) {
        out.push_back(fmt::format("mqtt: {} more lines were left out", notes_lost_));
        notes_lost_ = 0;
    }
}

MqttStats MqttEdge::stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

std::string MqttEdge::summary() const {
    MqttStats s = stats();
    return fmt::format(
        "mqtt: {} sessions, {} births, {} NDATA ({} waited for the queue), {} commands ({} values "
        "written, {} refused)",
        s.sessions, s.births, s.data, s.held, s.commands, s.writes, s.refused);
}

void MqttEdge::set_will_locked() {
    std::string payload = SparkplugNode::death(bd_seq_, now_ms());
    // NDEATH: QoS 1, not retained.
    mosquitto_will_set(mosq_, death_topic_.c_str(), static_cast<int>(payload.size()),
                       payload.data(), 1, false);
}

bool MqttEdge::start(std::string& error) {
    std::call_once(g_lib_once, [] { mosquitto_lib_init(); });
    const std::string client_id = fmt::format("metronome-{}-{}", settings_.group, settings_.node);
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = "mqtt: the client cannot be made";
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, &MqttEdge::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttEdge::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttEdge::on_publish);
    mosquitto_message_callback_set(mosq_, &MqttEdge::on_message);
    mosquitto_log_callback_set(mosq_, &MqttEdge::on_log);
    if (!settings_.user.empty()) {
        mosquitto_username_pw_set(
            mosq_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    if (settings_.tls) {
        if (settings_.ca_file.empty()) {
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        int rc = mosquitto_tls_set(
            mosq_, settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str(), nullptr,
            settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
            settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = fmt::format("mqtt: the TLS files are refused: {}", mosquitto_strerror(rc));
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        set_will_locked();
    }
    // The library locks its state for the publisher, which hands it messages from another
    // thread than the network thread.
    mosquitto_threaded_set(mosq_, true);
    network_ = HostThread(kNetworkStack, [this] { network_loop(); });
    publisher_ = HostThread(kServerStack, [this] { publish_loop(); });
    return true;
}

void MqttEdge::stop() {
    if (mosq_ == nullptr) {
        return;
    }
    stopping_.store(true);
    if (publisher_.joinable()) {
        publisher_.join();
    }
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (online_) {
            wait = publish_locked(death_topic_, SparkplugNode::death(bd_seq_, now_ms()), 1);
        }
        online_ = false;
    }
    if (wait) {
        std::unique_lock<std::mutex> lock(out_mu_);
        out_cv_.wait_for(lock, kDeathWait, [&] { return written_ >= sent_; });
    }
    {
        // The network thread makes no new attempt once it sees the flag under net_mu_, and one
        // made before is ended by the disconnect.
        std::lock_guard<std::mutex> lock(net_mu_);
        net_stop_ = true;
        mosquitto_disconnect(mosq_);
    }
    net_cv_.notify_all();
    if (network_.joinable()) {
        network_.join();
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

// ---- The network thread's callbacks ----

void MqttEdge::on_connect(mosquitto*, void* self, int rc) {
    static_cast<MqttEdge*>(self)->connected(rc);
}

void MqttEdge::on_disconnect(mosquitto*, void* self, int rc) {
    static_cast<MqttEdge*>(self)->disconnected(rc);
}

void MqttEdge::on_publish(mosquitto*, void* self, int) {
    auto* edge = static_cast<MqttEdge*>(self);
    std::lock_guard<std::mutex> lock(edge->out_mu_);
    ++edge->written_;
    edge->out_cv_.notify_all();
}

void MqttEdge::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    if (msg != nullptr) {
        static_cast<MqttEdge*>(self)->command(*msg);
    }
}

void MqttEdge::on_log(mosquitto*, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) {
        return;
    }
    auto* edge = static_cast<MqttEdge*>(self);
    std::lock_guard<std::mutex> lock(edge->log_mu_);
    edge->last_error_ = text;
}

void MqttEdge::connected(int rc) {
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string reason = mosquitto_connack_string(rc);
        if (!reason.empty() && reason.back() == '.') {
            reason.pop_back();
        }
        if (rc == 4 || rc == 5) {
            // Bad user name or password, or not authorised: the same credentials will be
            // refused again, so the attempts end here and the run goes on without the broker.
            gave_up_ = true;
            note(
                fmt::format("mqtt: {} refused the connection: {}; no more attempts (see "
                            "--mqtt-auth)",
                            where_, reason));
            mosquitto_disconnect(mosq_);
        } else if (reason != last_reason_) {
            last_reason_ = reason;
            note(fmt::format("mqtt: {} refused the connection: {}; retrying", where_, reason));
        }
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    {
        // Whatever the last session left queued was dropped with its connection.
        std::lock_guard<std::mutex> out(out_mu_);
        written_ = sent_;
    }
    online_ = true;
    last_reason_.clear();
    ++stats_.sessions;
    mosquitto_subscribe(mosq_, nullptr, command_topic_.c_str(), 1);
    note(fmt::format("mqtt: connected to {} as {} (bdSeq {})", where_,
                     birth_topic_.substr(0, birth_topic_.find("/NBIRTH/")) + "/" + settings_.node,
                     bd_seq_));
    birth_locked();
}

void MqttEdge::disconnected(int rc) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool was_online = online_;
    online_ = false;
    birth_due_ = false;
    if (stopping_.load() || gave_up_) {
        return;
    }
    if (was_online) {
        // The next session is a new one: the will it registers has the next bdSeq.
        bd_seq_ = (bd_seq_ + 1) % 256;
        set_will_locked();
        last_reason_ = "lost";
        attempt_said_ = true;
        std::string reason = mosquitto_strerror(rc);
        if (!reason.empty() && reason.back() == '.') {
            reason.pop_back();
        }
        note(fmt::format("mqtt: connection to {} lost ({}); reconnecting", where_, reason));
        return;
    }
    failed_locked(rc, 0);
}

void MqttEdge::failed_locked(int rc, int error_number) {
    std::string reason = rc == MOSQ_ERR_ERRNO && error_number != 0
                             ? std::string(std::strerror(error_number))
                             : std::string(mosquitto_strerror(rc));
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_PROTOCOL) {
        std::lock_guard<std::mutex> log(log_mu_);
        if (!last_error_.empty()) {
            reason = last_error_;
        }
    }
    if (!reason.empty() && reason.back() == '.') {
        reason.pop_back();
    }
    attempt_said_ = true;
    if (reason != last_reason_) {
        last_reason_ = reason;
        note(fmt::format("mqtt: cannot connect to {}: {}; retrying with a growing delay", where_,
                         reason));
    }
}

void MqttEdge::command(const mosquitto_message& msg) {
    if (msg.topic == nullptr || command_topic_ != msg.topic) {
        return;
    }
    NodeCommand cmd;
    std::string error;
    const auto* bytes = static_cast<const uint8_t*>(msg.payload);
    const bool decoded =
        decode_command(std::span<const uint8_t>(
                           bytes, msg.payloadlen > 0 ? static_cast<size_t>(msg.payloadlen) : 0),
                       rows_, node_.served(), cmd, error);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.commands;
        if (decoded && cmd.rebirth) {
            birth_locked();
        }
        stats_.refused += cmd.refused.size();
        if (!settings_.write) {
            stats_.refused += cmd.writes.size();
        }
    }
    if (!decoded) {
        note(fmt::format("mqtt: NCMD ignored: {}", error));
        return;
    }
    for (const std::string& r : cmd.refused) {
        note(fmt::format("mqtt: NCMD refused: {}", r));
    }
    for (const Force& w : cmd.writes) {
        if (!settings_.write) {
            note(fmt::format("mqtt: NCMD write of {} refused: writes need --mqtt-write",
                             w.row->path));
            continue;
        }
        if (!session_.write(*w.row, w.value, Origin{OriginKind::Mqtt, origin_}, error)) {
            note(fmt::format("mqtt: NCMD write of {} refused: {}", w.row->path, error));
            std::lock_guard<std::mutex> lock(mu_);
            ++stats_.refused;
            continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.writes;
    }
}

// ---- Publishing ----

bool MqttEdge::queue_full() {
    std::lock_guard<std::mutex> lock(out_mu_);
    return sent_ > written_ && sent_ - written_ >= settings_.queue_limit;
}

bool MqttEdge::publish_locked(const std::string& topic, const std::string& payload, int qos) {
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    std::lock_guard<std::mutex> lock(out_mu_);
    ++sent_;
    return true;
}

void MqttEdge::birth_locked() {
    std::shared_ptr<const Snapshot> s = session_.debugger().latest();
    if (!online_ || !s || !node_.complete(*s) || queue_full()) {
        birth_due_ = online_;
        return;
    }
    // NBIRTH: QoS 0, not retained.
    if (publish_locked(birth_topic_, node_.birth(*s, cycles(), bd_seq_, now_ms()), 0)) {
        birth_due_ = false;
        ++stats_.births;
        figures_at_ = Clock::now();
    }
}

void MqttEdge::data_locked(const Snapshot& s) {
    if (!online_) {
        return;
    }
    if (birth_due_) {
        birth_locked();
        return;
    }
    if (queue_full()) {
        ++stats_.held;
        return;
    }
    const auto now = Clock::now();
    const bool figures = now - figures_at_ >= kFiguresEvery;
    std::string payload;
    if (!node_.data(s, cycles(), figures, now_ms(), payload)) {
        return;
    }
    if (figures) {
        figures_at_ = now;
    }
    // NDATA: QoS 0, not retained.
    if (publish_locked(data_topic_, payload, 0)) {
        ++stats_.data;
    }
}

// The network thread: one attempt to connect, then the library's loop step (it reads, writes
// what other threads queued, keeps the connection alive) until the connection ends or the run
// stops; then a wait that grows from reconnect_min to reconnect_max while attempts fail, and
// the next attempt. The stop ends a step within kStepMs and a wait at once.
void MqttEdge::network_loop() {
    auto delay = settings_.reconnect_min;
    bool first = true;
    while (true) {
        int rc = MOSQ_ERR_SUCCESS;
        {
            std::lock_guard<std::mutex> lock(net_mu_);
            if (net_stop_) {
                return;
            }
            {
                std::lock_guard<std::mutex> node(mu_);
                attempt_said_ = false;
            }
            rc = first ? mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                                 settings_.keepalive_s)
                       : mosquitto_reconnect_async(mosq_);
        }
        const int connect_errno = errno;
        first = false;
        bool was_connected = false;
        while (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(mosq_, kStepMs, 1);
            std::unique_lock<std::mutex> lock(net_mu_);
            if (net_stop_) {
                lock.unlock();
                // The DISCONNECT that stop() queued goes out before the socket closes, so that
                // the broker drops the will instead of publishing a second NDEATH.
                for (int i = 0; i < kDrainSteps && rc == MOSQ_ERR_SUCCESS; ++i) {
                    rc = mosquitto_loop(mosq_, kStepMs, 1);
                }
                return;
            }
        }
        std::unique_lock<std::mutex> lock(net_mu_);
        if (net_stop_) {
            return;
        }
        {
            std::lock_guard<std::mutex> node(mu_);
            if (gave_up_) {
                return;
            }
            was_connected = sessions_seen_ != stats_.sessions;
            sessions_seen_ = stats_.sessions;
            if (!attempt_said_) {
                failed_locked(rc, rc == MOSQ_ERR_ERRNO ? connect_errno : 0);
            }
        }
        // After a session the first attempt comes soon; after failed ones, later and later.
        delay = was_connected ? settings_.reconnect_min : delay;
        net_cv_.wait_for(lock, delay, [&] { return net_stop_; });
        delay = std::min(delay * 2, settings_.reconnect_max);
    }
}

void MqttEdge::publish_loop() {
    std::shared_ptr<const Snapshot> seen;
    while (!stopping_.load()) {
        std::shared_ptr<const Snapshot> s =
            session_.debugger().wait_newer(seen.get(), kSnapshotWait);
        if (s == nullptr) {
            // No snapshot in the wait, or the waits are released for the stop: pause, so that a
            // released wait does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lock(mu_);
            if (birth_due_) {
                birth_locked();
            }
            continue;
        }
        seen = s;
        std::lock_guard<std::mutex> lock(mu_);
        data_locked(*s);
    }
}

}  // namespace host
