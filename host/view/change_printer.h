// change_printer.h - a run on a pipe: one line per changed value of the watched rows.
//
// Each row's first value is printed with the first snapshot that holds it, then each change
// as "t=T tick=N PATH OLD -> NEW", T and N those of the snapshot in which the value changed.
// With --every a row's lines are at least the interval apart: the changes in between are held
// back, and when the interval has passed the newest of them is printed (with its own time and
// tick) together with the number of earlier ones held back, so a pulse shorter than the
// interval is still reported. What is held back at the end of the run is printed then.
#ifndef METRONOME_HOST_CHANGE_PRINTER_H
#define METRONOME_HOST_CHANGE_PRINTER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "module/rows.h"
#include "module/values.h"
#include "session/debug_thread.h"

namespace host {

class ChangePrinter {
  public:
    explicit ChangePrinter(int64_t every_ns) : every_(static_cast<double>(every_ns) / 1e9) {}

    // The lines for one snapshot taken `t` seconds into the run, the rows in `order`.
    void on_snapshot(const Snapshot& s, double t, const std::vector<const Row*>& order,
                     std::vector<std::string>& lines);
    // The changes still held back, in row order.
    void flush(const RowList& rows, std::vector<std::string>& lines);

  private:
    struct Change {
        Bytes from, to;
        uint32_t tick = 0;
        double t = 0;
    };
    struct Printed {
        Bytes last;         // the value in the latest snapshot that held the row
        double at = 0;      // when its last line was printed (snapshot time)
        uint64_t held = 0;  // changes since that line
        Change newest;      // the newest of them
    };
    static std::string change_line(const Row& row, const Change& c, uint64_t earlier);

    const double every_;
    std::map<uint32_t, Printed> printed_;
};

}  // namespace host

#endif  // METRONOME_HOST_CHANGE_PRINTER_H
