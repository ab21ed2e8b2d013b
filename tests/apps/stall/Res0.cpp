// Res0.cpp - resource RES0 of the stall test application: its task CICLOACOPIAMASSIVA and the
// program instance RES0__INSTANCE0 of STALLPROGRAM, with the IEC library the module carries.
#include "stall_program.h"
#include "iec_library.h"

#include <time.h>
#include <unistd.h>

extern "C" {

CM_EXTERN IEC_BOOL CICLOACOPIAMASSIVA = 0;
CM_EXTERN STALLPROGRAM RES0__INSTANCE0;

CM_EXTERN void STALLPROGRAM_init__(STALLPROGRAM* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->COUNT, IEC_UINT{0}, IEC_BOOL{1});
    iec::init(data__->HELD, IEC_UINT{0}, retain);
}

// COUNT first, so that a held execution has counted itself; then the hold.
CM_EXTERN void STALLPROGRAM_body__(STALLPROGRAM* data__) {
    if (data__ == nullptr) {
        return;
    }
    iec::store_result(data__->COUNT, [&] {
        return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->COUNT.value}, uint32_t{1});
    });
    if (access("hold", F_OK) != 0) {
        return;
    }
    iec::store_result(data__->HELD, [&] {
        return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->HELD.value}, uint32_t{1});
    });
    while (access("hold", F_OK) == 0) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

CM_EXTERN void RES0_init__(void) {
    CICLOACOPIAMASSIVA = 0;
    STALLPROGRAM_init__(&RES0__INSTANCE0, IEC_BOOL{0});
}

CM_EXTERN void RES0_run__(uint32_t tick) {
    (void)tick;
    CICLOACOPIAMASSIVA = 1;
    STALLPROGRAM_body__(&RES0__INSTANCE0);
}

}  // extern "C"
