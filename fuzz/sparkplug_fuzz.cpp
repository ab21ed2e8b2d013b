// sparkplug_fuzz.cpp - the MQTT edge node's side of Sparkplug B commands: an NCMD payload, as any
// client of the broker may publish it, decoded against the served rows.
//
// Input: the payload's bytes. Checked: a payload that decodes gives writes of served rows only,
// each value the row's full size and within its type (a BOOL 0 or 1, a STRING's length at most
// 126); every write is one metric of the payload, and so is every refusal; and each written value,
// published back in a birth, decodes from that birth's metric to the same bytes, so what a host
// application reads is what it can write.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control_module.h"
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_rows.h"
#include "mqtt/sparkplug.h"
#include "sparkplug_b.pb.h"

namespace {

// A row of every type the edge node serves, then one it cannot serve.
const host::RowList& rows() {
    static const host::RowList list = fuzz::make_rows({{"B", "BOOL", 15},
                                                       {"S8", "SINT", 2},
                                                       {"S16", "INT", 3},
                                                       {"S32", "DINT", 4},
                                                       {"S64", "LINT", 5},
                                                       {"U8", "USINT", 6},
                                                       {"U16", "UINT", 7},
                                                       {"U32", "UDINT", 8},
                                                       {"U64", "ULINT", 9},
                                                       {"R", "REAL", 0},
                                                       {"LR", "LREAL", 1},
                                                       {"T", "TIME", 10},
                                                       {"TX", "STRING", 16},
                                                       {"W", "WORD", 12},
                                                       {"SKIP", "?", 60}});
    return list;
}

// A written value as a snapshot entry holds it: a STRING as its length byte and characters.
host::Bytes entry_of(const host::Row& row, const host::Bytes& value) {
    if (host::kind_of(row) != host::Kind::String) {
        return value;
    }
    return host::Bytes(value.begin(), value.begin() + 1 + value[0]);
}

}  // namespace

int sparkplug_fuzz_one(const uint8_t* data, size_t size) {
    const host::RowList& list = rows();
    const std::vector<const host::Row*> served = host::sparkplug_rows(list);
    host::NodeCommand cmd;
    std::string error;
    if (!host::decode_command({data, size}, list, served, cmd, error)) {
        return 0;
    }
    sparkplug_b::Payload p;
    FUZZ_CHECK(p.ParseFromArray(data, static_cast<int>(size)), "decoded, but protobuf refuses it");
    FUZZ_CHECK(cmd.writes.size() + cmd.refused.size() <= static_cast<size_t>(p.metrics_size()),
               "%zu writes and %zu refusals from %d metrics", cmd.writes.size(), cmd.refused.size(),
               p.metrics_size());
    for (const host::Force& w : cmd.writes) {
        const host::Row& row = *w.row;
        FUZZ_CHECK(std::find(served.begin(), served.end(), &row) != served.end(),
                   "a write of %s, which is not served", row.path.c_str());
        FUZZ_CHECK(w.value.size() == cm_type_size(row.code), "%s written with %zu bytes",
                   row.path.c_str(), w.value.size());
        if (host::kind_of(row) == host::Kind::Bool) {
            FUZZ_CHECK(w.value[0] <= 1, "BOOL written as %u", w.value[0]);
        }
        if (host::kind_of(row) == host::Kind::String) {
            FUZZ_CHECK(w.value[0] <= IEC_STRING_CAPACITY, "STRING length %u", w.value[0]);
        }
        // Published back and written again, the value is the same bytes.
        host::SparkplugNode node(list);
        host::Snapshot s;
        for (const host::Row* r : served) {
            s.layout.push_back(r);
            s.entries.push_back(
                r == &row
                    ? entry_of(row, w.value)
                    : host::Bytes(r->code % 20 == CM_TYPE_STRING ? 1 : cm_type_size(r->code), 0));
        }
        sparkplug_b::Payload birth;
        FUZZ_CHECK(birth.ParseFromString(node.birth(s, {}, 0, 0)), "a birth that does not parse");
        sparkplug_b::Payload back;
        for (const auto& m : birth.metrics()) {
            if (m.name() == row.path) {
                *back.add_metrics() = m;
            }
        }
        FUZZ_CHECK(back.metrics_size() == 1, "%s is %d times in the birth", row.path.c_str(),
                   back.metrics_size());
        const std::string bytes = back.SerializeAsString();
        host::NodeCommand again;
        FUZZ_CHECK(
            host::decode_command({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                 list, served, again, error),
            "the birth's metric of %s is no command", row.path.c_str());
        FUZZ_CHECK(again.writes.size() == 1 && again.writes[0].value == w.value,
                   "%s read back from its birth differs", row.path.c_str());
    }
    return 0;
}

#ifndef METRONOME_FUZZ_ENTRY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return sparkplug_fuzz_one(data, size);
}
#endif
