// mqtt_settings.h - where and as whom `metronome run --mqtt` connects: the broker's URL, TLS
// files, credentials read from a file, and the Sparkplug group and node ids, all checked before
// the run starts.
#ifndef METRONOME_HOST_MQTT_SETTINGS_H
#define METRONOME_HOST_MQTT_SETTINGS_H

#include <chrono>
#include <string>
#include <string_view>

namespace host {

struct MqttSettings {
    std::string host;  // a name or a numeric address (IPv6 without brackets)
    int port = 1883;
    bool tls = false;       // mqtts://
    std::string ca_file;    // --mqtt-ca: the CA that signs the broker's certificate
    std::string cert_file;  // --mqtt-cert and --mqtt-key: the client's own, both or neither
    std::string key_file;
    std::string user;  // from --mqtt-auth; empty: none sent
    std::string password;
    std::string group = "metronome";  // Sparkplug group id
    std::string node;                 // Sparkplug edge node id
    bool write = false;               // --mqtt-write: NCMD writes are applied
    int keepalive_s = 30;
    // Messages handed to the client library that it has not written to the socket yet; past
    // this, data waits (and is merged into the next message) until the queue drains.
    size_t queue_limit = 64;
    std::chrono::seconds reconnect_min{1};
    std::chrono::seconds reconnect_max{30};

    // "mqtt://127.0.0.1:1883": the broker as messages name it (never with credentials).
    std::string where() const;
};

// Parses "mqtt://HOST[:PORT]" (port 1883) or "mqtts://HOST[:PORT]" (port 8883); an IPv6
// address is written in brackets. A URL with a user name or password in it is refused: they
// are read from --mqtt-auth only, so that they never show in a process list. The message
// never repeats the URL's credentials.
bool parse_mqtt_url(std::string_view text, MqttSettings& out, std::string& error);

// Reads the credentials file: lines "user=NAME" and "password=SECRET" (the password may be
// left out; blank lines and lines starting with # are skipped). The file must not be readable
// by group or others. The message never holds the password.
bool read_mqtt_auth(const std::string& path, MqttSettings& out, std::string& error);

// A Sparkplug group or edge node id: not empty, valid UTF-8, none of + / # and no control
// characters (they are topic levels).
bool check_sparkplug_id(std::string_view option, std::string_view id, std::string& error);

// The default node id: the module's file name without "lib" and extension, and the program id
// ("control_module-4D45545231"), with characters a topic level cannot hold replaced by _.
std::string default_node_id(const std::string& module_path, const std::string& id_text);

}  // namespace host

#endif  // METRONOME_HOST_MQTT_SETTINGS_H
