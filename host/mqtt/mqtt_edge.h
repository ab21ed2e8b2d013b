// mqtt_edge.h - `metronome run --mqtt`: the run as a Sparkplug B edge node on an MQTT broker.
//
// Two host threads of their own, never the cycle thread: the network thread, which runs the
// client library's loop (it connects, reconnects with a growing delay, reads commands and
// writes what is queued), and
// a publisher that follows the debug thread's newest snapshot and publishes what changed. The
// cycle is never waited for and never waits: the publisher reads snapshots the debug thread has
// already made, and a publish only queues a message for the network thread.
//
// Each session with the broker: the will is the node's NDEATH with the session's bdSeq; once
// the broker accepts the connection the node subscribes to its NCMD topic and publishes its
// NBIRTH (seq 0, the same bdSeq); from then on NDATA by exception, at most one per snapshot,
// and the cycle figures at most once a second. A lost connection is retried with a growing
// delay, and the next session has the next bdSeq and starts with a new birth. A clean stop
// publishes the NDEATH and disconnects, so that the broker drops the will.
//
// The outgoing queue is bounded: while the library holds queue_limit messages it has not yet
// written, no new data is made; the rows' changes wait and go in the next NDATA, which carries
// the newest values.
//
// Commands: "Node Control/Rebirth" is answered with a new NBIRTH; metric writes are one-shot
// writes through the session (never forces), with --mqtt-write only, each journaled with the
// broker's address as its origin (an MQTT message carries no sender); refused otherwise.
//
// What the network thread reports (connected, lost, refused) becomes lines that the control
// thread takes with take_notes. A broker that refuses the credentials ends the attempts with
// one line; the run goes on.
#ifndef METRONOME_HOST_MQTT_EDGE_H
#define METRONOME_HOST_MQTT_EDGE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/mqtt_settings.h"
#include "mqtt/sparkplug.h"
#include "session/session.h"
#include "thread/host_thread.h"

struct mosquitto;
struct mosquitto_message;

namespace host {

// Counts of one run, for the summary line.
struct MqttStats {
    uint64_t sessions = 0;  // connections the broker accepted
    uint64_t births = 0;
    uint64_t data = 0;      // NDATA published
    uint64_t held = 0;      // times data waited for the queue to drain
    uint64_t commands = 0;  // NCMD messages
    uint64_t writes = 0;    // values handed to the session
    uint64_t refused = 0;   // metrics of commands that were not applied
};

class MqttEdge {
  public:
    // get_cycle_stats is the module's GetCycleStats.
    MqttEdge(Session& session, const RowList& rows, decltype(&GetCycleStats) get_cycle_stats,
             MqttSettings settings);
    ~MqttEdge();
    MqttEdge(const MqttEdge&) = delete;
    MqttEdge& operator=(const MqttEdge&) = delete;

    // The rows every snapshot must hold.
    const std::vector<const Row*>& served() const { return node_.served(); }
    // Starts both threads; the connection is made by the network thread. Call with the stop
    // signals blocked: the threads inherit the mask. False with a reason when the client
    // cannot be set up (a TLS file the library refuses).
    bool start(std::string& error);
    // Publishes the NDEATH when connected, disconnects and ends both threads.
    void stop();

    // The lines reported since the last call ("mqtt: connected to ...").
    void take_notes(std::vector<std::string>& out);
    // "mqtts://broker:8883 group G node N, writes allowed"
    std::string where() const;
    std::string summary() const;
    MqttStats stats() const;

  private:
    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_disconnect(mosquitto* m, void* self, int rc);
    static void on_publish(mosquitto* m, void* self, int mid);
    static void on_message(mosquitto* m, void* self, const mosquitto_message* msg);
    static void on_log(mosquitto* m, void* self, int level, const char* text);

    void connected(int rc);
    void disconnected(int rc);
    void command(const mosquitto_message& msg);
    void network_loop();
    void publish_loop();
    // With mu_ held: an attempt failed before the broker took it; said once for each reason.
    void failed_locked(int rc, int error_number);
    // With mu_ held: a birth from the newest snapshot, or birth_due_ when it cannot go yet.
    void birth_locked();
    // With mu_ held: the data of `s` when the queue has room.
    void data_locked(const Snapshot& s);
    // With mu_ held: queues a message; false when the library refuses it.
    bool publish_locked(const std::string& topic, const std::string& payload, int qos);
    bool queue_full();
    void note(std::string text);
    void set_will_locked();
    CycleStats cycles() const;

    Session& session_;
    const RowList& rows_;
    decltype(&GetCycleStats) get_cycle_stats_;
    MqttSettings settings_;
    const std::string where_;
    const std::string origin_;  // the journal's `where` of a write
    const std::string birth_topic_, data_topic_, death_topic_, command_topic_;
    mosquitto* mosq_ = nullptr;
    HostThread network_;
    HostThread publisher_;
    std::atomic<bool> stopping_{false};
    std::mutex net_mu_;  // the network thread's attempts against the stop
    std::condition_variable net_cv_;
    bool net_stop_ = false;

    // The node's state, shared by the network thread and the publisher.
    mutable std::mutex mu_;
    SparkplugNode node_;
    uint64_t bd_seq_ = 0;         // of the registered will: the next (or current) session's
    bool online_ = false;         // connected, subscribed, births allowed
    bool birth_due_ = false;      // a birth is owed and waits for a snapshot or for room
    bool gave_up_ = false;        // the broker refused the credentials: no more attempts
    std::string last_reason_;     // of the last failed attempt, said once
    bool attempt_said_ = false;   // the current attempt's end has been said
    uint64_t sessions_seen_ = 0;  // the network thread's: sessions before the last attempt
    std::chrono::steady_clock::time_point figures_at_;
    MqttStats stats_;

    // Messages handed to the library in this session, and those it has written (a QoS 1
    // message once the broker acknowledged it); the difference is its queue.
    std::mutex out_mu_;
    std::condition_variable out_cv_;
    uint64_t sent_ = 0;
    uint64_t written_ = 0;

    // The library's last error line (a TLS failure's reason), for the next failure's line.
    std::mutex log_mu_;
    std::string last_error_;

    std::mutex notes_mu_;
    std::deque<std::string> notes_;
    uint64_t notes_lost_ = 0;
};

}  // namespace host

#endif  // METRONOME_HOST_MQTT_EDGE_H
