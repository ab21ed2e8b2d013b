// modbus_view.h - the Modbus server as a view of the session: it reads the newest snapshot and
// sends its writes to the session, which journals each with the client's address and unit.
#ifndef METRONOME_HOST_MODBUS_VIEW_H
#define METRONOME_HOST_MODBUS_VIEW_H

#include <memory>
#include <string>
#include <vector>

#include "modbus/modbus_server.h"
#include "session/session.h"

namespace host {

class ModbusView final : public ModbusBackend {
  public:
    explicit ModbusView(Session& session) : session_(session) {}

    bool read_latest(std::span<const Row* const> rows, std::vector<Bytes>& values,
                     int64_t& stamp_ns) override {
        std::shared_ptr<const Snapshot> s = session_.debugger().latest();
        if (!s) {
            return false;
        }
        values.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Bytes* v = s->value_of(*rows[i]);
            if (v == nullptr) {
                return false;
            }
            values[i] = *v;
        }
        stamp_ns = s->stamp_ns;
        return true;
    }

    bool write_once(const Row& row, const Bytes& value, const std::string& client) override {
        std::string error;
        return session_.write(row, value, Origin{OriginKind::Modbus, client}, error);
    }

  private:
    Session& session_;
};

}  // namespace host

#endif  // METRONOME_HOST_MODBUS_VIEW_H
