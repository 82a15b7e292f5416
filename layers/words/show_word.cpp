// Layer 1 listing and labels. Both listing forms end in column 19: a wide word shows four hex
// digits, a narrow word only its low byte.
#include "host/emit.h"
#include "layers/words/words.h"
#include "usb/pid.h"

void ShowWord(PROTO_Host* host, const WordRecord* record) {
    if (record->kind == WORD_END)
        return;
    if (record->wide != 0) {
        Emit(host, "               %04X", static_cast<unsigned>(record->word));
    } else {
        Emit(host, "                 %02X", static_cast<unsigned>(record->word & 0xFF));
    }
}

const char* LabelWord(PROTO_Host* /*host*/, const WordRecord* record) {
    switch (record->kind) {
        case WORD_PID:
            return PidName(record->word & 0xFF);
        case WORD_DATA:
            return "DATA";
        default:
            return "idle";
    }
}
