// iec_standard.h - the rest of the IEC library, for applications translated from Structured
// Text: typed arithmetic that wraps as the types do, TIME arithmetic and comparison, the
// standard numeric, bit-string, selection and string functions, the conversions, reference
// cells of located variables, the bindings of in-out variables, and the blocks TOF, TP,
// F_TRIG, SR, RS, CTU, CTD and CTUD.
//
// Included once, by iec_library.h, after the helpers it builds on; everything here is local to
// the application unit, like TON and R_TRIG. Nothing here can fault: a division by zero gives
// 0, an array index outside its range is held at the nearest bound, a conversion out of range
// saturates, and a string never grows past 126 characters.
#ifndef METRONOME_IEC_STANDARD_H
#define METRONOME_IEC_STANDARD_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "control_module.h"

namespace iec {
namespace {

// ---- Integers that wrap as their type does ------------------------------------------------

template <class T>
using Unsigned = std::make_unsigned_t<T>;

template <class T>
constexpr T add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<Unsigned<T>>(a) + static_cast<Unsigned<T>>(b));
    } else {
        return a + b;
    }
}
template <class T>
constexpr T sub(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<Unsigned<T>>(a) - static_cast<Unsigned<T>>(b));
    } else {
        return a - b;
    }
}
template <class T>
constexpr T mul(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        // Promoted narrow unsigned types multiply as int, which could overflow: use uint64.
        return static_cast<T>(static_cast<uint64_t>(static_cast<Unsigned<T>>(a)) *
                              static_cast<uint64_t>(static_cast<Unsigned<T>>(b)));
    } else {
        return a * b;
    }
}
// Integer division by zero gives 0; the one quotient that overflows (MIN / -1) wraps to MIN.
template <class T>
constexpr T div(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        if (b == 0) {
            return 0;
        }
        if constexpr (std::is_signed_v<T>) {
            if (b == -1) {
                return sub<T>(0, a);
            }
        }
        return static_cast<T>(a / b);
    } else {
        return a / b;
    }
}
template <class T>
constexpr T mod(T a, T b) {
    if (b == 0) {
        return 0;
    }
    if constexpr (std::is_signed_v<T>) {
        if (b == -1) {
            return 0;
        }
    }
    return static_cast<T>(a % b);
}
template <class T>
constexpr T neg(T a) {
    return sub<T>(0, a);
}
template <class T>
constexpr T abs_(T a) {
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return a < 0 ? neg<T>(a) : a;
    } else if constexpr (std::is_integral_v<T>) {
        return a;
    } else {
        return a < 0 ? -a : a;
    }
}
template <class T, class E>
inline T expt(T base, E exponent) {
    return static_cast<T>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

// Rounds to the nearest integer (halves away from zero) and saturates at the type's bounds;
// NaN gives 0.
template <class T, class R>
inline T real_to_int(R v) {
    if (!(v == v)) {
        return 0;
    }
    const long double r = std::round(static_cast<long double>(v));
    if (r <= static_cast<long double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (r >= static_cast<long double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r);
}
// TRUNC: towards zero, saturating.
template <class R>
inline IEC_DINT trunc_to_dint(R v) {
    if (!(v == v)) {
        return 0;
    }
    const long double r = std::trunc(static_cast<long double>(v));
    if (r <= INT32_MIN) {
        return INT32_MIN;
    }
    if (r >= INT32_MAX) {
        return INT32_MAX;
    }
    return static_cast<IEC_DINT>(r);
}

// ---- Bit strings --------------------------------------------------------------------------

template <class T>
constexpr T shl(T v, int64_t n) {
    constexpr int64_t bits = sizeof(T) * 8;
    return n < 0 || n >= bits ? T{0} : static_cast<T>(static_cast<uint64_t>(v) << n);
}
template <class T>
constexpr T shr(T v, int64_t n) {
    constexpr int64_t bits = sizeof(T) * 8;
    return n < 0 || n >= bits ? T{0} : static_cast<T>(static_cast<uint64_t>(v) >> n);
}
template <class T>
constexpr T rol(T v, int64_t n) {
    constexpr int64_t bits = sizeof(T) * 8;
    const int64_t k = ((n % bits) + bits) % bits;
    if (k == 0) {
        return v;
    }
    const uint64_t u = static_cast<uint64_t>(v);
    return static_cast<T>((u << k) | (u >> (bits - k)));
}
template <class T>
constexpr T ror(T v, int64_t n) {
    constexpr int64_t bits = sizeof(T) * 8;
    return rol<T>(v, bits - ((n % bits) + bits) % bits);
}

// ---- Selection ----------------------------------------------------------------------------

// An array index (or MUX selector) as an offset from the low bound, held inside lo..hi.
constexpr size_t index(int64_t i, int64_t lo, int64_t hi) {
    return static_cast<size_t>((i < lo ? lo : i > hi ? hi : i) - lo);
}

// ---- TIME ---------------------------------------------------------------------------------

constexpr int32_t time_cmp(TimeValue a, TimeValue b) {
    if (a.tv_sec != b.tv_sec) {
        return a.tv_sec < b.tv_sec ? -1 : 1;
    }
    return a.tv_nsec < b.tv_nsec ? -1 : a.tv_nsec > b.tv_nsec ? 1 : 0;
}
constexpr int64_t time_to_ns(TimeValue t) {
    return static_cast<int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}
// Seconds beyond 32 bits wrap, as TIME arithmetic does everywhere.
constexpr TimeValue ns_to_time(int64_t ns) {
    return TimeValue{
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ns / kNanosPerSecond))),
        static_cast<int32_t>(ns % kNanosPerSecond)};
}
constexpr TimeValue time_neg(TimeValue t) {
    return normalise({wrap_sub(0, t.tv_sec), wrap_sub(0, t.tv_nsec)});
}
template <class N>
inline TimeValue time_mul(TimeValue t, N factor) {
    if constexpr (std::is_integral_v<N>) {
        return ns_to_time(
            static_cast<int64_t>(static_cast<uint64_t>(time_to_ns(t)) *
                                 static_cast<uint64_t>(static_cast<int64_t>(factor))));
    } else {
        return ns_to_time(
            static_cast<int64_t>(std::llround(static_cast<long double>(time_to_ns(t)) * factor)));
    }
}
// Division by zero gives 0 s.
template <class N>
inline TimeValue time_div(TimeValue t, N divisor) {
    if (divisor == 0) {
        return TimeValue{0, 0};
    }
    if constexpr (std::is_integral_v<N>) {
        if (static_cast<int64_t>(divisor) == -1) {
            return time_neg(t);
        }
        return ns_to_time(time_to_ns(t) / static_cast<int64_t>(divisor));
    } else {
        return ns_to_time(
            static_cast<int64_t>(std::llround(static_cast<long double>(time_to_ns(t)) / divisor)));
    }
}
// Integers convert to and from TIME as milliseconds.
constexpr TimeValue ms_to_time(int64_t ms) {
    return ns_to_time(static_cast<int64_t>(static_cast<uint64_t>(ms) * 1000000u));
}
inline TimeValue real_ms_to_time(double ms) {
    return ns_to_time(static_cast<int64_t>(std::llround(ms * 1e6)));
}
constexpr int64_t time_to_ms(TimeValue t) {
    return time_to_ns(t) / 1000000;
}
constexpr double time_to_real_ms(TimeValue t) {
    return static_cast<double>(time_to_ns(t)) / 1e6;
}

template <class T>
constexpr T max_(T a, T b) {
    if constexpr (std::is_same_v<T, TimeValue>) {
        return time_cmp(a, b) >= 0 ? a : b;
    } else {
        return a >= b ? a : b;
    }
}
template <class T>
constexpr T min_(T a, T b) {
    if constexpr (std::is_same_v<T, TimeValue>) {
        return time_cmp(a, b) <= 0 ? a : b;
    } else {
        return a <= b ? a : b;
    }
}
template <class T>
constexpr T limit_(T mn, T in, T mx) {
    return min_<T>(max_<T>(in, mn), mx);
}

// ---- FOR loops ----------------------------------------------------------------------------

// Whether the loop runs at all: i on the near side of end for the step's sign (a step of 0
// does not run, where the standard would loop for ever).
template <class T>
constexpr bool for_enters(T i, T end, T step) {
    return step > 0 ? i <= end : step < 0 ? i >= end : false;
}
// Advances i by step; false when the step would pass end (or overflow the type).
template <class T>
constexpr bool for_next(T& i, T end, T step) {
    using U = Unsigned<T>;
    if (step > 0) {
        const U gap = static_cast<U>(static_cast<U>(end) - static_cast<U>(i));
        if (gap < static_cast<U>(step)) {
            return false;
        }
    } else {
        const U gap = static_cast<U>(static_cast<U>(i) - static_cast<U>(end));
        const U magnitude = static_cast<U>(U{0} - static_cast<U>(step));
        if (gap < magnitude) {
            return false;
        }
    }
    i = add<T>(i, step);
    return true;
}

// ---- Strings ------------------------------------------------------------------------------

// A string's length as the code may use it: a forced length byte outside 0..126 is held there.
constexpr int32_t slen(const IEC_STRING& s) {
    return s.len < 0 ? 0 : s.len > IEC_STRING_CAPACITY ? IEC_STRING_CAPACITY : s.len;
}

// A STRING literal: the length byte, the characters, the rest of the 126 bytes zero.
constexpr IEC_STRING text(const char* s, int32_t n) {
    IEC_STRING v{};
    n = n > IEC_STRING_CAPACITY ? IEC_STRING_CAPACITY : n;
    for (int32_t k = 0; k < n; ++k) {
        v.body[k] = s[k];
    }
    v.len = static_cast<int8_t>(n);
    return v;
}

// Lexical order of the bytes (unsigned), a prefix first.
inline int32_t str_cmp(const IEC_STRING& a, const IEC_STRING& b) {
    const int32_t la = slen(a), lb = slen(b);
    const int c = std::memcmp(a.body, b.body, static_cast<size_t>(la < lb ? la : lb));
    if (c != 0) {
        return c < 0 ? -1 : 1;
    }
    return la < lb ? -1 : la > lb ? 1 : 0;
}

inline IEC_INT len(const IEC_STRING& s) {
    return static_cast<IEC_INT>(slen(s));
}

// The characters from position from (0-based) on, count of them, clipped to the string.
inline IEC_STRING slice(const IEC_STRING& s, int64_t from, int64_t count) {
    const int64_t n = slen(s);
    if (from < 0) {
        count += from;
        from = 0;
    }
    if (count < 0 || from >= n) {
        return IEC_STRING{};
    }
    if (from + count > n) {
        count = n - from;
    }
    return text(s.body + from, static_cast<int32_t>(count));
}

// b appended to s in place, cut at 126 characters; the rest of the body zero. b may be s.
inline void append(IEC_STRING& s, const IEC_STRING& b) {
    const int32_t la = slen(s);
    int32_t lb = slen(b);
    if (la + lb > IEC_STRING_CAPACITY) {
        lb = IEC_STRING_CAPACITY - la;
    }
    std::memmove(s.body + la, b.body, static_cast<size_t>(lb));
    std::memset(s.body + la + lb, 0, static_cast<size_t>(IEC_STRING_CAPACITY - la - lb));
    s.len = static_cast<int8_t>(la + lb);
}

// CONCAT of any number of strings, built in one value.
template <class... More>
inline IEC_STRING concat(const IEC_STRING& a, const IEC_STRING& b, const More&... more) {
    IEC_STRING v = a;
    append(v, b);
    (append(v, more), ...);
    return v;
}

// LEFT, RIGHT and MID count characters; MID's position P is 1-based.
inline IEC_STRING str_left(const IEC_STRING& s, int64_t l) {
    return slice(s, 0, l);
}
// s := LEFT(s, l) in place.
inline void keep_left(IEC_STRING& s, int64_t l) {
    const int64_t n = slen(s);
    if (l < 0 || n == 0) {
        s = IEC_STRING{};
        return;
    }
    l = l > n ? n : l;
    std::memset(s.body + l, 0, static_cast<size_t>(IEC_STRING_CAPACITY - l));
    s.len = static_cast<int8_t>(l);
}
inline IEC_STRING str_right(const IEC_STRING& s, int64_t l) {
    const int64_t n = slen(s);
    l = l > n ? n : l;
    return slice(s, n - l, l);
}
inline IEC_STRING str_mid(const IEC_STRING& s, int64_t l, int64_t p) {
    if (p < 1) {
        return IEC_STRING{};
    }
    return slice(s, p - 1, l);
}
// IN2 inserted after the P-th character of IN1.
inline IEC_STRING str_insert(const IEC_STRING& in1, const IEC_STRING& in2, int64_t p) {
    const int64_t n = slen(in1);
    p = p < 0 ? 0 : p > n ? n : p;
    return concat(concat(slice(in1, 0, p), in2), slice(in1, p, n - p));
}
// L characters deleted from position P (1-based) on.
inline IEC_STRING str_delete(const IEC_STRING& in, int64_t l, int64_t p) {
    const int64_t n = slen(in);
    if (p < 1 || p > n || l <= 0) {
        return in;
    }
    return concat(slice(in, 0, p - 1), slice(in, p - 1 + l, n));
}
// L characters from position P (1-based) on replaced by IN2.
inline IEC_STRING str_replace(const IEC_STRING& in1, const IEC_STRING& in2, int64_t l, int64_t p) {
    const int64_t n = slen(in1);
    if (p < 1) {
        p = 1;
    }
    if (l < 0) {
        l = 0;
    }
    return concat(concat(slice(in1, 0, p - 1), in2), slice(in1, p - 1 + l, n));
}
// The 1-based position of the first IN2 in IN1, 0 when there is none.
inline IEC_INT str_find(const IEC_STRING& in1, const IEC_STRING& in2) {
    const int32_t n = slen(in1), m = slen(in2);
    if (m == 0) {
        return 0;
    }
    for (int32_t k = 0; k + m <= n; ++k) {
        if (std::memcmp(in1.body + k, in2.body, static_cast<size_t>(m)) == 0) {
            return static_cast<IEC_INT>(k + 1);
        }
    }
    return 0;
}

// ---- Conversions to and from STRING -------------------------------------------------------

inline IEC_STRING bool_to_string(IEC_BOOL b) {
    return b ? text("TRUE", 4) : text("FALSE", 5);
}
inline IEC_STRING uint_to_string(uint64_t v) {
    char digits[24];
    int32_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    IEC_STRING s{};
    for (int32_t k = 0; k < n; ++k) {
        s.body[k] = digits[n - 1 - k];
    }
    s.len = static_cast<int8_t>(n);
    return s;
}
inline IEC_STRING int_to_string(int64_t v) {
    if (v >= 0) {
        return uint_to_string(static_cast<uint64_t>(v));
    }
    return concat(text("-", 1), uint_to_string(uint64_t{0} - static_cast<uint64_t>(v)));
}
inline IEC_STRING real_to_string(double v, bool single) {
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, single ? "%.7g" : "%.15g", v);
    return text(buf, n < 0 ? 0 : n);
}
// T#1d2h3m4s5ms6us7ns with the zero parts left out; T#0s for zero.
inline IEC_STRING time_to_string(TimeValue t) {
    int64_t ns = time_to_ns(t);
    IEC_STRING s = text("T#", 2);
    uint64_t u = static_cast<uint64_t>(ns);
    if (ns < 0) {
        s = concat(s, text("-", 1));
        u = uint64_t{0} - u;
    }
    if (u == 0) {
        return concat(s, text("0s", 2));
    }
    struct Unit {
        uint64_t size;
        const char* name;
        int32_t len;
    };
    constexpr Unit kUnits[] = {{86400000000000ull, "d", 1},
                               {3600000000000ull, "h", 1},
                               {60000000000ull, "m", 1},
                               {1000000000ull, "s", 1},
                               {1000000ull, "ms", 2},
                               {1000ull, "us", 2},
                               {1ull, "ns", 2}};
    for (const Unit& unit : kUnits) {
        if (u >= unit.size) {
            s = concat(concat(s, uint_to_string(u / unit.size)), text(unit.name, unit.len));
            u %= unit.size;
        }
    }
    return s;
}

// The characters as a C string, for the parsers below.
inline void c_text(const IEC_STRING& s, char (&out)[IEC_STRING_CAPACITY + 1]) {
    const int32_t n = slen(s);
    std::memcpy(out, s.body, static_cast<size_t>(n));
    out[n] = '\0';
}
inline IEC_BOOL string_to_bool(const IEC_STRING& s) {
    char c[IEC_STRING_CAPACITY + 1];
    c_text(s, c);
    const char* p = c;
    while (*p == ' ') {
        ++p;
    }
    return (std::strncmp(p, "TRUE", 4) == 0 || std::strncmp(p, "true", 4) == 0 || *p == '1') ? 1
                                                                                             : 0;
}
// Leading blanks, a sign and decimal digits; the rest is ignored, no digits give 0; saturates.
template <class T>
inline T string_to_int(const IEC_STRING& s) {
    char c[IEC_STRING_CAPACITY + 1];
    c_text(s, c);
    const char* p = c;
    while (*p == ' ') {
        ++p;
    }
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    long double v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
    }
    return real_to_int<T>(negative ? -v : v);
}
template <class T>
inline T string_to_real(const IEC_STRING& s) {
    char c[IEC_STRING_CAPACITY + 1];
    c_text(s, c);
    return static_cast<T>(std::strtod(c, nullptr));
}
// T#1m30s, TIME#-2s, or the same without the prefix; anything else gives 0 s.
inline TimeValue string_to_time(const IEC_STRING& s) {
    char c[IEC_STRING_CAPACITY + 1];
    c_text(s, c);
    const char* p = c;
    if (std::strncmp(p, "TIME#", 5) == 0 || std::strncmp(p, "time#", 5) == 0) {
        p += 5;
    } else if (std::strncmp(p, "T#", 2) == 0 || std::strncmp(p, "t#", 2) == 0) {
        p += 2;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    long double total = 0;
    while (*p != '\0') {
        if (*p == '_') {
            ++p;
            continue;
        }
        char* end = nullptr;
        const long double v = std::strtold(p, &end);
        if (end == p) {
            return TimeValue{0, 0};
        }
        p = end;
        long double scale = 0;
        if (std::strncmp(p, "ms", 2) == 0) {
            scale = 1e6L;
            p += 2;
        } else if (std::strncmp(p, "us", 2) == 0) {
            scale = 1e3L;
            p += 2;
        } else if (std::strncmp(p, "ns", 2) == 0) {
            scale = 1;
            p += 2;
        } else if (*p == 'd' || *p == 'h' || *p == 'm' || *p == 's') {
            scale = *p == 'd' ? 86400e9L : *p == 'h' ? 3600e9L : *p == 'm' ? 60e9L : 1e9L;
            ++p;
        } else {
            return TimeValue{0, 0};
        }
        total += v * scale;
    }
    const int64_t ns = static_cast<int64_t>(std::llround(negative ? -total : total));
    return ns_to_time(ns);
}

// ---- Reference cells of located variables -------------------------------------------------

// Points the cell at its located storage and gives the storage its initial value; retain only
// ever adds CELL_RETAIN.
template <class RefCell, class Value>
inline void bind_ref(RefCell& cell, Value* storage, const Value& initial, IEC_BOOL retain) {
    cell.value = storage;
    std::memcpy(storage, &initial, sizeof(Value));
    if (retain) {
        cell.flags = static_cast<uint8_t>(cell.flags | CELL_RETAIN);
    }
}
// The forced value while the cell is forced, else the located storage.
template <class RefCell>
inline auto read_ref(const RefCell& cell) {
    return is_forced(flags_of(cell)) ? cell.fvalue : *cell.value;
}
// Writes the storage unless the cell is forced (the debugger then writes the forced value).
template <class RefCell, class Value>
inline void write_ref(RefCell& cell, const Value& v) {
    if (!is_forced(flags_of(cell))) {
        *cell.value = v;
    }
}
template <class RefCell, class Compute>
inline void write_ref_result(RefCell& cell, Compute&& compute) {
    if (!is_forced(flags_of(cell))) {
        *cell.value = compute();
    }
}

// ---- In-out variables of blocks and programs ----------------------------------------------

// An in-out is the caller's variable itself: its binding holds where the value is, the flags
// byte that guards it (null for a temporary, which cannot be forced) and the value that
// stands for it while forced (a located variable's forced slot, else the value). Reads and
// writes go through the binding, guarded by the caller's own flags.
template <class InOut, class Cell>
inline void bind_in_out(InOut& io, Cell& cell) {
    io.value = &cell.value;
    io.flags = &cell.flags;
    io.forced = &cell.value;
}
template <class InOut, class RefCell>
inline void bind_in_out_ref(InOut& io, RefCell& cell) {
    io.value = cell.value;
    io.flags = &cell.flags;
    io.forced = &cell.fvalue;
}
template <class InOut, class Value>
inline void bind_in_out_plain(InOut& io, Value& value) {
    io.value = &value;
    io.flags = nullptr;
    io.forced = &value;
}
template <class InOut>
inline bool in_out_forced(const InOut& io) {
    return io.flags != nullptr && is_forced(__atomic_load_n(io.flags, __ATOMIC_RELAXED));
}
template <class InOut>
inline auto read_in_out(const InOut& io) {
    return in_out_forced(io) ? *io.forced : *io.value;
}
template <class InOut>
inline void write_in_out(InOut& io, const std::remove_pointer_t<decltype(io.value)>& v) {
    if (!in_out_forced(io)) {
        *io.value = v;
    }
}
template <class InOut, class Compute>
inline void write_in_out_result(InOut& io, Compute&& compute) {
    if (!in_out_forced(io)) {
        *io.value = compute();
    }
}

// ---- Whole arrays and structures ----------------------------------------------------------

// Cell by cell, each store force-guarded; structures get an overload from the generated code.
template <class Cell>
inline auto store_all(Cell& dst, const Cell& src) -> decltype(dst.flags, void()) {
    store(dst, src.value);
}
template <class T, size_t N>
inline void store_all(T (&dst)[N], const T (&src)[N]) {
    for (size_t k = 0; k < N; ++k) {
        store_all(dst[k], src[k]);
    }
}

}  // namespace
}  // namespace iec

// ---- TOF: off-delay timer -----------------------------------------------------------------

// Q is TRUE while IN is TRUE and for PT after IN fell; PHASE 0 idle, 1 IN TRUE, 2 timing.
[[maybe_unused]] static void TOF_body__(TOF* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->NOW, __CURRENT_TIME);
    if (data__->IN.value) {
        iec::store(data__->PHASE, IEC_SINT{1});
        iec::store(data__->Q, IEC_BOOL{1});
        iec::store(data__->ET, iec::make_time(0, 0));
    } else if (data__->PHASE.value == 1) {
        iec::store(data__->PHASE, IEC_SINT{2});
        iec::store(data__->T_START, data__->NOW.value);
    }
    if (!data__->IN.value && data__->PHASE.value == 2) {
        const TimeValue elapsed = iec::time_sub(data__->NOW.value, data__->T_START.value);
        if (iec::time_cmp(data__->PT.value, elapsed) <= 0) {
            iec::store(data__->PHASE, IEC_SINT{0});
            iec::store(data__->Q, IEC_BOOL{0});
            iec::store(data__->ET, data__->PT.value);
        } else {
            iec::store(data__->ET, elapsed);
        }
    }
    iec::store(data__->IN_LAST, data__->IN.value);
}

[[maybe_unused]] static void TOF_init__(TOF* data__, IEC_BOOL retain) {
    TON_init__(data__, retain);
}

// ---- TP: pulse ----------------------------------------------------------------------------

// A rising edge of IN while idle gives a pulse of Q for PT whatever IN does meanwhile; ET holds
// PT after the pulse until IN is FALSE. PHASE 0 idle, 1 pulse, 2 pulse over.
[[maybe_unused]] static void TP_body__(TP* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->NOW, __CURRENT_TIME);
    if (data__->PHASE.value == 0 && data__->IN.value && !data__->IN_LAST.value) {
        iec::store(data__->PHASE, IEC_SINT{1});
        iec::store(data__->T_START, data__->NOW.value);
        iec::store(data__->Q, IEC_BOOL{1});
    }
    if (data__->PHASE.value == 1) {
        const TimeValue elapsed = iec::time_sub(data__->NOW.value, data__->T_START.value);
        if (iec::time_cmp(data__->PT.value, elapsed) <= 0) {
            iec::store(data__->PHASE, IEC_SINT{2});
            iec::store(data__->Q, IEC_BOOL{0});
            iec::store(data__->ET, data__->PT.value);
        } else {
            iec::store(data__->ET, elapsed);
        }
    }
    if (data__->PHASE.value == 2 && !data__->IN.value) {
        iec::store(data__->PHASE, IEC_SINT{0});
        iec::store(data__->ET, iec::make_time(0, 0));
    }
    iec::store(data__->IN_LAST, data__->IN.value);
}

[[maybe_unused]] static void TP_init__(TP* data__, IEC_BOOL retain) {
    TON_init__(data__, retain);
}

// ---- F_TRIG: falling-edge detector --------------------------------------------------------

// M holds CLK of the previous execution (retained, as in R_TRIG): Q is TRUE for the one
// execution in which CLK is FALSE after an execution with CLK TRUE, never at start-up.
[[maybe_unused]] static void F_TRIG_body__(F_TRIG* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->Q, IEC_BOOL{!data__->CLK.value && data__->M.value});
    iec::store(data__->M, data__->CLK.value);
}

[[maybe_unused]] static void F_TRIG_init__(F_TRIG* data__, IEC_BOOL retain) {
    R_TRIG_init__(data__, retain);
}

// ---- SR and RS: bistables -----------------------------------------------------------------

[[maybe_unused]] static void SR_init__(SR* data__, IEC_BOOL retain) {
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->S1, IEC_BOOL{0}, retain);
    iec::init(data__->R, IEC_BOOL{0}, retain);
    iec::init(data__->Q1, IEC_BOOL{0}, retain);
}

// Set dominant: Q1 := S1 OR (NOT R AND Q1).
[[maybe_unused]] static void SR_body__(SR* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->Q1, IEC_BOOL{data__->S1.value || (!data__->R.value && data__->Q1.value)});
}

[[maybe_unused]] static void RS_init__(RS* data__, IEC_BOOL retain) {
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->S, IEC_BOOL{0}, retain);
    iec::init(data__->R1, IEC_BOOL{0}, retain);
    iec::init(data__->Q1, IEC_BOOL{0}, retain);
}

// Reset dominant: Q1 := NOT R1 AND (S OR Q1).
[[maybe_unused]] static void RS_body__(RS* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->Q1, IEC_BOOL{!data__->R1.value && (data__->S.value || data__->Q1.value)});
}

// ---- CTU, CTD, CTUD: counters on rising edges ---------------------------------------------

[[maybe_unused]] static void CTU_init__(CTU* data__, IEC_BOOL retain) {
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->CU, IEC_BOOL{0}, retain);
    iec::init(data__->R, IEC_BOOL{0}, retain);
    iec::init(data__->PV, IEC_INT{0}, retain);
    iec::init(data__->Q, IEC_BOOL{0}, retain);
    iec::init(data__->CV, IEC_INT{0}, retain);
    iec::init(data__->CU_LAST, IEC_BOOL{0}, retain);
}

// R clears CV; else a rising edge of CU counts up, stopping at the largest INT. Q := CV >= PV.
[[maybe_unused]] static void CTU_body__(CTU* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    if (data__->R.value) {
        iec::store(data__->CV, IEC_INT{0});
    } else if (data__->CU.value && !data__->CU_LAST.value && data__->CV.value < INT16_MAX) {
        iec::store(data__->CV, static_cast<IEC_INT>(data__->CV.value + 1));
    }
    iec::store(data__->Q, IEC_BOOL{data__->CV.value >= data__->PV.value});
    iec::store(data__->CU_LAST, data__->CU.value);
}

[[maybe_unused]] static void CTD_init__(CTD* data__, IEC_BOOL retain) {
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->CD, IEC_BOOL{0}, retain);
    iec::init(data__->LD, IEC_BOOL{0}, retain);
    iec::init(data__->PV, IEC_INT{0}, retain);
    iec::init(data__->Q, IEC_BOOL{0}, retain);
    iec::init(data__->CV, IEC_INT{0}, retain);
    iec::init(data__->CD_LAST, IEC_BOOL{0}, retain);
}

// LD loads PV; else a rising edge of CD counts down, stopping at the smallest INT. Q := CV <= 0.
[[maybe_unused]] static void CTD_body__(CTD* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    if (data__->LD.value) {
        iec::store(data__->CV, data__->PV.value);
    } else if (data__->CD.value && !data__->CD_LAST.value && data__->CV.value > INT16_MIN) {
        iec::store(data__->CV, static_cast<IEC_INT>(data__->CV.value - 1));
    }
    iec::store(data__->Q, IEC_BOOL{data__->CV.value <= 0});
    iec::store(data__->CD_LAST, data__->CD.value);
}

[[maybe_unused]] static void CTUD_init__(CTUD* data__, IEC_BOOL retain) {
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->CU, IEC_BOOL{0}, retain);
    iec::init(data__->CD, IEC_BOOL{0}, retain);
    iec::init(data__->R, IEC_BOOL{0}, retain);
    iec::init(data__->LD, IEC_BOOL{0}, retain);
    iec::init(data__->PV, IEC_INT{0}, retain);
    iec::init(data__->QU, IEC_BOOL{0}, retain);
    iec::init(data__->QD, IEC_BOOL{0}, retain);
    iec::init(data__->CV, IEC_INT{0}, retain);
    iec::init(data__->CU_LAST, IEC_BOOL{0}, retain);
    iec::init(data__->CD_LAST, IEC_BOOL{0}, retain);
}

// R clears, else LD loads PV, else each rising edge of CU counts up and of CD down (both in one
// execution cancel out), held inside INT. QU := CV >= PV, QD := CV <= 0.
[[maybe_unused]] static void CTUD_body__(CTUD* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    if (data__->R.value) {
        iec::store(data__->CV, IEC_INT{0});
    } else if (data__->LD.value) {
        iec::store(data__->CV, data__->PV.value);
    } else {
        if (data__->CU.value && !data__->CU_LAST.value && data__->CV.value < INT16_MAX) {
            iec::store(data__->CV, static_cast<IEC_INT>(data__->CV.value + 1));
        }
        if (data__->CD.value && !data__->CD_LAST.value && data__->CV.value > INT16_MIN) {
            iec::store(data__->CV, static_cast<IEC_INT>(data__->CV.value - 1));
        }
    }
    iec::store(data__->QU, IEC_BOOL{data__->CV.value >= data__->PV.value});
    iec::store(data__->QD, IEC_BOOL{data__->CV.value <= 0});
    iec::store(data__->CU_LAST, data__->CU.value);
    iec::store(data__->CD_LAST, data__->CD.value);
}

#endif  // METRONOME_IEC_STANDARD_H
