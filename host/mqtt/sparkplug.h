// sparkplug.h - the Sparkplug B payloads of an edge node that serves a module's rows: its birth
// (NBIRTH), its data by exception (NDATA), its death (NDEATH) and the commands it takes (NCMD).
//
// Nothing here talks to a broker: a SparkplugNode turns snapshots and the cycle monitor's figures
// into encoded payloads and keeps what it last sent, and decode_command reads a command against
// the served rows. The MQTT client (mqtt_edge.h) publishes what it makes.
//
// Each served row is one metric: its name is the row's path, its alias the row number, its
// datatype follows from the IEC type (BOOL Boolean, SINT Int8 ... LINT Int64, USINT and BYTE
// UInt8 ... ULINT and LWORD UInt64, REAL Float, LREAL Double, STRING String, TIME Int64 in
// milliseconds). In the birth each metric carries properties: "iecType" (the IEC type's name),
// "retained" and "forced" (Boolean), and for TIME "engUnit" "ms", the unit of its value. A
// STRING's bytes are Latin-1 and travel as UTF-8.
//
// The node's own metrics follow the rows' aliases: "Node Control/Rebirth" (a command that asks
// for a new birth), "bdSeq" (births only), and the cycle monitor's figures under "Cycle/"
// (cycles, overruns, period, mean and greatest lateness and execution time, the times in ns).
#ifndef METRONOME_HOST_SPARKPLUG_H
#define METRONOME_HOST_SPARKPLUG_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control_module.h"
#include "module/rows.h"
#include "module/values.h"
#include "session/debug_thread.h"

namespace host {

// Sparkplug B datatypes (the payload definition's DataType) that rows and node metrics use.
enum class SparkplugType : uint32_t {
    Unknown = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};

// The datatype of a row; Unknown for one that is not served (a type the host cannot read, or a
// row the debugger skips).
SparkplugType sparkplug_type(const Row& row);

// The rows an edge node serves: every row with a known datatype, in row order.
std::vector<const Row*> sparkplug_rows(const RowList& rows);

// The name of the metric that asks for a new birth, and its alias for a row list: one past the
// last row's, the node's metrics following it.
inline constexpr std::string_view kRebirthMetric = "Node Control/Rebirth";
inline uint64_t rebirth_alias(const RowList& rows) {
    return rows.rows.size();
}

// A command's writes, read against the served rows (decode_command).
struct NodeCommand {
    bool rebirth = false;
    std::vector<Force> writes;         // in the command's order, each value the row's full size
    std::vector<std::string> refused;  // one line for each metric that cannot be applied
};

// Reads an NCMD payload: each metric is found by its alias, or (without one) by its name, and
// its value is checked against the row's type. False with a one-line reason when the bytes are
// not a payload at all; a metric that cannot be applied only adds a line to `refused`.
bool decode_command(std::span<const uint8_t> payload, const RowList& rows,
                    const std::vector<const Row*>& served, NodeCommand& out, std::string& error);

// The payloads of one edge node. Not thread-safe: its owner serialises the calls.
class SparkplugNode {
  public:
    // Serves sparkplug_rows(rows); the list must outlive the node.
    explicit SparkplugNode(const RowList& rows);

    // True when the snapshot holds every served row, so that a birth can be made from it.
    bool complete(const Snapshot& s) const;

    // NBIRTH from a complete snapshot: every served metric with name, alias, datatype, value
    // and properties, then the node metrics with `bd_seq`. seq starts again at 0, and what the
    // birth holds is the base of the next data.
    std::string birth(const Snapshot& s, const CycleStats& cycles, uint64_t bd_seq,
                      uint64_t now_ms);

    // NDATA: the rows whose value or force changed since the last message, aliases only, and,
    // with `figures`, the cycle figures that changed. False (nothing made, seq unchanged) when
    // nothing changed. A snapshot that lacks a served row leaves that row as it was.
    bool data(const Snapshot& s, const CycleStats& cycles, bool figures, uint64_t now_ms,
              std::string& out);

    // NDEATH: the bdSeq of the session it ends, no seq (the will is registered before any
    // message of its session is made).
    static std::string death(uint64_t bd_seq, uint64_t now_ms);

    // The seq of the last message made (0 after a birth).
    uint64_t seq() const { return seq_; }
    const std::vector<const Row*>& served() const { return served_; }
    // The alias of the first node metric (the rebirth command): one past the last row's.
    uint64_t node_alias() const { return node_alias_; }

  private:
    struct Sent {
        Bytes value;
        bool forced = false;
    };
    std::vector<const Row*> served_;
    uint64_t node_alias_ = 0;
    std::vector<Sent> sent_;  // by served index: the value and force last published
    std::vector<uint64_t> figures_sent_;
    uint64_t seq_ = 0;
    bool born_ = false;
};

}  // namespace host

#endif  // METRONOME_HOST_SPARKPLUG_H
